// Byte-level damage for the host side: a message that lost a byte, gained
// one, had its length field hit, or announced more than the limit and sent
// it all. Each is one SLIP frame of its own; what follows it is up to the
// caller (the tests send good traffic after it).
#include <cstddef>

#include "emulator/Wire.h"

namespace tlemu {

namespace {
constexpr size_t kLengthOffset = 12;
}  // namespace

Bytes BuildByteDamage(Damage d, const Message& m) {
  Message x = m;
  if (x.payload.size() < 2) x.payload.resize(2, 0x5A);  // room for the payload cuts
  Bytes raw = Serialize(x);
  switch (d) {
    case Damage::MissingPayloadByte:
      raw.erase(raw.begin() + kHeaderSize + 1);
      break;
    case Damage::MissingHeaderByte:
      raw.erase(raw.begin() + 10);
      break;
    case Damage::ExtraByte:
      raw.insert(raw.begin() + kHeaderSize + 2, 0x55);
      break;
    case Damage::DamagedLength:
      raw[kLengthOffset + 1] ^= 0x04;  // bit 10 of the little-endian length
      break;
    case Damage::OversizedWithPayload: {
      // The would-be payload starts with the good message itself: a
      // receiver that reads on after the bad header makes it up from there.
      x.payload = raw;
      x.payload.resize(kMaxPayload + 1, 0x00);
      x.length = static_cast<uint32_t>(x.payload.size());
      x.crc = Crc16(x.payload);
      x.check = ~x.tag;
      raw = Serialize(x, false);
      break;
    }
    default:
      return BuildDamaged(d, m);
  }
  return SlipEncode(raw);
}

}  // namespace tlemu
