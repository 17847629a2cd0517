/*
 * Converts J2534 data for the adapter: PackPassThruMsg copies a PASSTHRU_MSG's fields into the
 * hub's 32-bit descriptor and lets CUSBTin pack it, and WriteBase64 base64-encodes a text into an
 * ioctl output buffer.
 */
#include "device/DeviceProtocol.h"

#include <cstring>

#include "common/CrcUtil.h"
#include "transport/hub/USBTin.h"

namespace tl {

void PackPassThruMsg(uint16_t protocol, uint8_t kind, const PASSTHRU_MSG& msg, std::string& out) {
  PassThruMsgDesc desc;
  desc.dataSize = static_cast<uint32_t>(msg.DataSize);
  desc.ProtocolID = static_cast<uint32_t>(msg.ProtocolID);
  desc.RxStatus = static_cast<uint32_t>(msg.RxStatus);
  desc.TxFlags = static_cast<uint32_t>(msg.TxFlags);
  desc.Timestamp = static_cast<uint32_t>(msg.Timestamp);
  desc.DataSize = static_cast<uint32_t>(msg.DataSize);
  desc.ExtraDataIndex = static_cast<uint32_t>(msg.ExtraDataIndex);
  desc.data = msg.Data;
  CUSBTin::PackPassThruMsg(protocol, kind, desc, out);
}

void WriteBase64(char* pOutput, const std::string& text) {
  if (pOutput == nullptr) return;
  const std::string b64 = CrcUtil::GetInstance()->base64_encode(
      reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Writes the encoding plus its NUL: 24 text bytes take 32 characters, so 33 bytes.
  std::memcpy(pOutput, b64.c_str(), b64.size() + 1);
}

}  // namespace tl
