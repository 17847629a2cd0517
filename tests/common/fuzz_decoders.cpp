// libFuzzer target: the decoders of outside text (base64, hexadecimal text,
// cipher texts) must never read out of bounds and must keep their round trips.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/Base64.h"
#include "common/Cipher.h"
#include "common/CrcUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool noStore = [] {
    setenv("TIDELINK_REGISTRY", "/nonexistent/tidelink-fuzz.reg", 1);
    return true;
  }();
  (void)noStore;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // base64: decoding never fails; encoding then decoding gives the bytes back.
  std::string decoded = base64_decode(text);
  if (base64_decode(base64_encode(reinterpret_cast<const unsigned char*>(decoded.data()), decoded.size())) !=
      decoded)
    abort();

  // Hexadecimal text in a block of exactly its size (no terminator).
  const uint8_t count = uint8_t(size > 255 ? 255 : size);
  std::unique_ptr<char[]> hex(new char[count ? count : 1]);
  memcpy(hex.get(), data, count);
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[(count + 1) / 2 + 1]);
  CrcUtil::GetInstance()->HexToBytes(count, hex.get(), bytes.get());
  uint32_t value = 0;
  CrcUtil::GetInstance()->HexToInt(hex.get(), count, value);

  // Cipher texts under a derived and a given key.
  Cipher* cipher = Cipher::GetInstance();
  cipher->Decrypt(text, "fuzz", true);
  cipher->Decrypt(text, text.substr(0, size % 40), false);
  if (text.find('\0') == std::string::npos) {
    if (cipher->Decrypt(cipher->Encrypt(text, "fuzz", true), "fuzz", true) != text) abort();
  }
  return 0;
}
