// libFuzzer target: arbitrary bytes through the SLIP decoder and the device
// message parser, as they arrive from the adapter. Every accepted message
// must satisfy the parser's invariants, and encoding then decoding any
// input must give it back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/CrcUtil.h"
#include "transport/wire/MicroADB.h"
#include "transport/wire/SlipCodec.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<CSlipCodec> codec(new CSlipCodec);
  std::unique_ptr<CMicroADB> adb(new CMicroADB);
  std::unique_ptr<DeviceMessage> msg(new DeviceMessage);
  for (size_t i = 0; i < size; ++i) {
    uint32_t n = codec->DecodeByte(data[i]);
    if (!n) continue;
    Check(n <= CSlipCodec::kBufferSize);
    SlipFrame frame;
    codec->GetFrameList(n, frame);
    Check(frame.size() == n);
    adb->BeginFrame(frame.data(), frame.size());
    for (uint8_t b : frame) {
      if (!adb->ParseFrameByte(b)) continue;
      Check(adb->PopMessage(msg.get()) == 1);
      Check(msg->check == static_cast<uint32_t>(~msg->tag));
      Check(msg->length <= DEVMSG_MAX_PAYLOAD);
      Check(msg->count == msg->length);
      if (msg->length)
        Check(msg->crc == CrcUtil::GetInstance()->Crc16(msg->length, msg->payload));
    }
  }
  // Round trip through a fresh codec.
  if (size > 0 && size <= CSlipCodec::kBufferSize) {
    CSlipCodec fresh;
    SlipFrame encoded;
    fresh.Encode(data, static_cast<uint32_t>(size), &encoded);
    uint32_t frames = 0, last = 0;
    for (uint8_t b : encoded) {
      uint32_t n = fresh.DecodeByte(b);
      if (n) {
        ++frames;
        last = n;
      }
    }
    Check(frames == 1 && last == size);
    std::string back;
    fresh.GetFrame(last, back);
    Check(std::memcmp(back.data(), data, size) == 0);
  }
  return 0;
}
