// The firmware transfer as the adapter's boot code receives it: FW_CHUNK
// payloads are joined (adapter_device.cpp) and an empty FW_COMMAND closes the
// image, which is handed to the model's firmware sink. The file writer here
// lets a user of the emulator program compare the image that arrived.
#include <cstdio>
#include <fstream>

#include "emulator/adapter.h"

namespace tlemu {
namespace {

// Standard CRC-32 (reflected 0xEDB88320, initial and final inversion).
uint32_t Crc32(const Bytes& data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0);
  }
  return ~crc;
}

}  // namespace

void AdapterModel::SetFirmwareSink(FirmwareSink sink) {
  std::lock_guard<std::mutex> lock(mu_);
  firmwareSink_ = std::move(sink);
}

void AdapterModel::PowerCycle() {
  std::lock_guard<std::mutex> lock(mu_);
  firmware_.clear();
  authenticated_ = false;
  seedIssued_ = false;
  lastSeed_.clear();
}

FirmwareSink FirmwareFileWriter(const std::string& path) {
  return [path](const Bytes& image) {
    const std::string temp = path + ".part";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
      if (!out.good()) {
        std::fprintf(stderr, "tidelink-emulator: cannot write %s\n", temp.c_str());
        return;
      }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
      std::perror("tidelink-emulator: rename");
      return;
    }
    std::printf("FIRMWARE %zu bytes crc32 %08x -> %s\n", image.size(), unsigned(Crc32(image)), path.c_str());
    std::fflush(stdout);
  };
}

}  // namespace tlemu
