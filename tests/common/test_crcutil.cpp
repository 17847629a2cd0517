// Checksums, hexadecimal parsing and base64 against published check values.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/Base64.h"
#include "common/Crc64.h"
#include "common/CrcUtil.h"

namespace {

CrcUtil* crc() { return CrcUtil::GetInstance(); }

TEST(CrcUtil, Crc16CheckValues) {
  EXPECT_EQ(crc()->Crc16(9, "123456789"), 0x53CC);
  EXPECT_EQ(crc()->Crc16(3, "abc"), 0xE2B1);
  EXPECT_EQ(crc()->Crc16(0, ""), 0);
  // A single byte from 0 is the table entry: entries 1 and 128.
  const uint8_t one = 0x01, top = 0x80;
  EXPECT_EQ(crc()->Crc16(1, &one), 0x8852);
  EXPECT_EQ(crc()->Crc16(1, &top), 0x8940);
}

TEST(CrcUtil, MaskedCrc16CheckValues) {
  EXPECT_EQ(crc()->MaskedCrc16("123456789", 9), 0x0AB0);
  EXPECT_EQ(crc()->MaskedCrc16("abc", 3), 0x3291);
  EXPECT_EQ(crc()->MaskedCrc16("", 0), 0);
  // The hexadecimal-text form converts first: "616263" is "abc".
  EXPECT_EQ(crc()->MaskedCrc16OfHexText("616263"), 0x3291);
  EXPECT_EQ(crc()->MaskedCrc16OfHexText("61G263"), 0);
  EXPECT_EQ(crc()->MaskedCrc16OfHexText(std::string(130, 'A').c_str()), 0);
}

TEST(CrcUtil, Crc32TableFormHasNoFinalInversion) {
  EXPECT_EQ(crc()->Crc32("123456789", 9), 0x340BC6D9u);
  EXPECT_EQ(crc()->Crc32("abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(crc()->Crc32("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(crc()->Crc32(crc()->Crc32("1234", 4), "56789", 5), 0x340BC6D9u);
  EXPECT_EQ(crc()->Crc32TableEntry(1), 0x77073096u);
}

TEST(CrcUtil, Crc32BitwiseStandardAndStartValueForms) {
  EXPECT_EQ(crc()->Crc32Bitwise(9, "123456789"), 0xCBF43926u);
  EXPECT_EQ(crc()->Crc32Bitwise(3, "abc"), 0x352441C2u);
  EXPECT_EQ(crc()->Crc32Bitwise(0xDEADBEEFu, 3, "abc"), 0x4505AC0Fu);
  EXPECT_EQ(crc()->Crc32Bitwise(0xDEADBEEFu, 9, "123456789"), 0xFAB99729u);
  EXPECT_EQ(crc()->Crc32Bitwise(0xDEADBEEFu, 0, ""), 0x21524110u);
}

TEST(CrcUtil, Crc64RightShiftingStepOverEcmaTable) {
  EXPECT_EQ(tidelink::Crc64EcmaTableEntry(1), 0x42F0E1EBA9EA3693ull);
  EXPECT_EQ(crc()->Crc64("abc", 3), 0x6C065769A1B6A38Full);
  EXPECT_EQ(crc()->Crc64("abc", 3), 7784005117152764815ull);
  EXPECT_EQ(crc()->Crc64("123456789", 9), 0x733F076B5E63C481ull);
  EXPECT_EQ(crc()->Crc64("", 0), 0u);
  EXPECT_EQ(tidelink::Crc64Ecma(0, "abc", 3), 0x6C065769A1B6A38Full);
  EXPECT_EQ(crc()->Crc64(crc()->Crc64("ab", 2), "c", 1), 0x6C065769A1B6A38Full);
}

TEST(CrcUtil, Sum32) { EXPECT_EQ(crc()->Sum32("\x01\x02\xFF", 3), 0x102u); }

struct HexIntCase {
  const char* text;
  uint8_t count;
  bool ok;
  uint32_t value;
};

TEST(CrcUtil, HexToInt) {
  const HexIntCase cases[] = {
      {"1G", 2, false, 0x10}, {"ff", 2, true, 255},     {"", 0, true, 0},         {"xyz", 0, true, 0},
      {"1", 2, false, 1},     {"12345678", 8, true, 0x12345678}, {"aBcD", 4, true, 0xABCD}, {"G", 1, false, 0},
  };
  for (const auto& c : cases) {
    uint32_t out = 0xDEAD;
    EXPECT_EQ(crc()->HexToInt(c.text, c.count, out), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
  }
}

struct HexBytesCase {
  const char* text;
  uint8_t count;
  int result;
  std::vector<uint8_t> bytes;  // the bytes written (the rest keeps 0xEE)
};

TEST(CrcUtil, HexToBytes) {
  const HexBytesCase cases[] = {
      {"ABC", 3, 1, {0xAB, 0x0C}},
      {"abcd", 4, 1, {0xAB, 0xCD}},
      {"ABC", 4, 1, {0xAB, 0x0C}},  // a NUL as second digit: the digit stands alone
      {"A", 1, 1, {0x0A}},
      {"0102", 2, 1, {0x01}},  // only count characters are read
      {"", 0, 0, {}},
      {"1G", 2, 0, {}},
      {"G1", 2, 0, {}},
      {"AB", 4, 0, {0xAB}},  // the text ends before the second pair
      {"00 1", 4, 0, {0x00}},
  };
  for (const auto& c : cases) {
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(crc()->HexToBytes(c.count, c.text, out), c.result) << c.text;
    if (c.result == 1) {
      for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(out[i], c.bytes[i]) << c.text << " byte " << i;
      EXPECT_EQ(out[c.bytes.size()], 0xEE) << c.text << ": wrote beyond its bytes";
    }
  }
}

TEST(CrcUtil, HexToBytesNeverReadsPastCount) {
  // Three digits without a terminator, in a heap block of exactly that size:
  // the sanitizer build reports any read of a fourth character.
  std::unique_ptr<char[]> text(new char[3]{'1', '2', '3'});
  uint8_t out[2] = {0, 0};
  EXPECT_EQ(crc()->HexToBytes(3, text.get(), out), 1);
  EXPECT_EQ(out[0], 0x12);
  EXPECT_EQ(out[1], 0x03);
  // A text shorter than the count stops at its terminator.
  std::unique_ptr<char[]> shortText(new char[2]{'7', '\0'});
  uint8_t out2[100];
  EXPECT_EQ(crc()->HexToBytes(200, shortText.get(), out2), 1);
  EXPECT_EQ(out2[0], 0x07);
}

TEST(Base64, EncodePadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"M", "TQ=="},     {"Ma", "TWE="},         {"Man", "TWFu"},
      {"f", "Zg=="},    {"fo", "Zm8="},    {"foo", "Zm9v"},        {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.first.data());
    EXPECT_EQ(base64_encode(p, c.first.size()), c.second);
    EXPECT_EQ(crc()->base64_encode(p, c.first.size()), c.second);
    EXPECT_EQ(crc()->base64_encode(std::vector<uint8_t>(c.first.begin(), c.first.end())), c.second);
  }
}

TEST(Base64, DecodeStopsAtPaddingOrForeignCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\nYmFy", "foo"},     // a line break ends the text
      {"Zm9v YmFy", "foo"},      // so does a blank
      {"Zm", "f"},               // two characters: one byte
      {"Zm9", "fo"},             // three characters: two bytes
      {"Z", ""},                 // one character: nothing
      {"Zg=YmFyYmFy", "f"},      // '=' after the second character
      {"Zm9vYg==Zm9v", "foob"},  // nothing after the padding
      {"", ""},
      {"!Zm9v", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_decode(c.first), c.second) << c.first;
    EXPECT_EQ(crc()->base64_decode(c.first), c.second) << c.first;
  }
}

TEST(Base64, RoundTripOfAllByteValues) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += char(i);
  for (size_t len = 0; len <= bytes.size(); len += 37) {
    std::string part = bytes.substr(0, len);
    EXPECT_EQ(base64_decode(base64_encode(reinterpret_cast<const unsigned char*>(part.data()), part.size())), part);
  }
}

}  // namespace
