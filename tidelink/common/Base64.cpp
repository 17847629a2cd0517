/*
 * Converts bytes to base64 text and back with the 64-character alphabet below. Encoding packs each
 * group of three bytes into a 24-bit value and emits four 6-bit indices, then pads a short last
 * group. Decoding maps characters back through DecodeChar, gathers six bits per character and
 * flushes three bytes at every fourth one. It stops at the first character it cannot map.
 */
#include "common/Base64.h"

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(const unsigned char* bytes, size_t length) {
  std::string out;
  if (bytes == nullptr || length == 0) return out;
  // Room for four characters per started group of three: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += kAlphabet[v & 0x3F];
  }
  size_t rest = length - i;
  if (rest == 1) {
    uint32_t v = uint32_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 0x3F];
    out += kAlphabet[(v >> 12) & 0x3F];
    out += kAlphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

std::string base64_decode(const std::string& text) {
  std::string out;
  uint32_t group = 0;
  int count = 0;
  for (unsigned char c : text) {
    int v = DecodeChar(c);
    if (v < 0) break;  // '=' or any other character ends the text
    group = (group << 6) | uint32_t(v);
    if (++count == 4) {
      out += char((group >> 16) & 0xFF);
      out += char((group >> 8) & 0xFF);
      out += char(group & 0xFF);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    // Two characters hold 12 bits; the upper 8 form the byte and the low 4 are padding bits that
    // are dropped.
    out += char((group >> 4) & 0xFF);
  } else if (count == 3) {
    // Three characters hold 18 bits: bits 17 to 10 and 9 to 2 are the two bytes, and the low 2
    // bits are padding.
    out += char((group >> 10) & 0xFF);
    out += char((group >> 2) & 0xFF);
  }
  return out;
}
