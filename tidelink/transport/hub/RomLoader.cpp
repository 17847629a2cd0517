/*
 * Builds memory-data requests with a rising sequence number and an XOR checksum, and SLIP-frames
 * them with the process-wide codec. SendData is build then frame; the result is only stored, under
 * a mutex, for LastFrame to copy out.
 */
#include "transport/hub/RomLoader.h"

#include "transport/wire/SlipCodec.h"

namespace {

void PutLe(std::vector<uint8_t>& out, uint32_t v, int bytes) {
  // Least significant byte first: 0x1234 over 2 bytes gives 0x34, 0x12.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

}  // namespace

CRomLoader* CRomLoader::GetInstance() {
  static CRomLoader* instance = new CRomLoader();  // lives with the process
  return instance;
}

uint32_t CRomLoader::Checksum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0xEF;
  // With null data the sum stays 0xEF; bytes 0x01, 0x02 give 0xEC.
  for (uint32_t i = 0; data && i < length; ++i) sum ^= data[i];
  return sum;
}

std::vector<uint8_t> CRomLoader::BuildRequest(const uint8_t* data, uint32_t length) {
  std::vector<uint8_t> request;
  // Checked before the sequence is taken, so a refused request uses no number.
  if ((data == nullptr && length != 0) || length > kMaxDataLength) return request;
  const uint32_t sequence = m_sequence.fetch_add(1);
  request.reserve(kHeaderSize + length);
  request.push_back(0x00);  // direction: request
  request.push_back(kCommandMemData);
  // The size counts the four 4-byte words below plus the data: 4 data bytes give 20, written 0x14
  // 0x00. With the 8 bytes before them, the header is 24 bytes.
  PutLe(request, length + 16, 2);
  PutLe(request, Checksum(data, length), 4);
  PutLe(request, length, 4);
  PutLe(request, sequence, 4);
  PutLe(request, 0, 4);
  PutLe(request, 0, 4);
  if (length) request.insert(request.end(), data, data + length);
  return request;
}

std::vector<uint8_t> CRomLoader::Frame(const std::vector<uint8_t>& request) {
  // The same escaping as the device links: the process-wide codec's encoder
  // takes no lock and leaves its decoder alone.
  SlipFrame framed;
  CSlipCodec::GetInstance()->Encode(request.data(), static_cast<uint32_t>(request.size()), &framed);
  return framed;
}

int CRomLoader::SendData(const uint8_t* data, uint32_t length) {
  std::vector<uint8_t> request = BuildRequest(data, length);
  if (request.empty()) return 1;
  std::vector<uint8_t> framed = Frame(request);
  // Framing happens before the lock, so the lock covers only the swap.
  std::lock_guard<std::mutex> lock(m_frameMutex);
  m_lastFrame.swap(framed);
  return 0;
}

std::vector<uint8_t> CRomLoader::LastFrame() {
  std::lock_guard<std::mutex> lock(m_frameMutex);
  return m_lastFrame;
}

const char* CRomLoader::ErrorName(uint32_t code) {
  switch (code) {
    case 5: return "INVALID_COMMAND";
    case 6: return "COMMAND_FAILED";
    case 7: return "INVALID_CRC";
    case 8: return "FLASH_WRITE_ERR";
    case 9: return "FLASH_READ_ERR";
    case 10: return "READ_LENGTH_ERR";
    case 11: return "DEFLATE_ERROR";
    default: return "UNKNOWN ERROR";
  }
}
