// The one table of damaged adapter input that every link of the transport
// hub is tested with (serial on a pseudo-terminal, TCP socket, MQTT).
//
// Each case: the emulator injects the damage into a message marked
// kDamagedMarker (with a second message marked kSecondMarker where the
// damage needs one), then sends a good message marked kGoodMarker. The
// markers that must arrive on the channel, in order, are expect: the good
// message always, nothing made up from the damaged bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/Wire.h"

namespace testsupport {

constexpr uint8_t kDamagedMarker = 0x11;
constexpr uint8_t kSecondMarker = 0xEE;
constexpr uint8_t kGoodMarker = 0x99;

struct LinkDamageCase {
  const char* name;
  tlemu::Damage damage;
  std::vector<uint8_t> expect;
};

inline const std::vector<LinkDamageCase>& LinkDamageCases() {
  static const std::vector<LinkDamageCase> cases = {
      {"bad check word", tlemu::Damage::BadCheckWord, {kGoodMarker}},
      {"bad crc", tlemu::Damage::BadCrc, {kGoodMarker}},
      {"crc upper bits", tlemu::Damage::CrcUpperBits, {kGoodMarker}},
      {"length 4129", tlemu::Damage::Length4129, {kGoodMarker}},
      {"split over two frames", tlemu::Damage::SplitOverTwoFrames, {kDamagedMarker, kGoodMarker}},
      {"two in one frame", tlemu::Damage::TwoInOneFrame,
       {kDamagedMarker, kSecondMarker, kGoodMarker}},
      {"stray END", tlemu::Damage::StrayEnd, {kDamagedMarker, kGoodMarker}},
      {"foreign device type", tlemu::Damage::ForeignDeviceType, {kGoodMarker}},
      {"payload byte missing", tlemu::Damage::MissingPayloadByte, {kGoodMarker}},
      {"header byte missing", tlemu::Damage::MissingHeaderByte, {kGoodMarker}},
      {"byte extra", tlemu::Damage::ExtraByte, {kGoodMarker}},
      {"damaged length field", tlemu::Damage::DamagedLength, {kGoodMarker}},
      {"oversized header with its payload", tlemu::Damage::OversizedWithPayload, {kGoodMarker}},
  };
  return cases;
}

}  // namespace testsupport
