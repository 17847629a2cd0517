#include "appservices/BlowfishFile.h"

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "appservices/BlowfishCipher.h"
#include "common/Base64.h"
#include "common/CrcUtil.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

namespace appservices {

namespace {
// A catalogue or firmware image container is a few MiB.
constexpr size_t kMaxContainerSize = 256u << 20;
}  // namespace

bool ReadBlowfishFile(const std::string& path, const std::string& keyText, std::string& payload) {
  if (keyText.empty()) return false;
  // Opened without blocking, a regular file only; the reason of a refusal
  // goes to standard error.
  std::string text, why;
  const int err = plat::ReadFileBytes(plat::NativePath(path), &text, kMaxContainerSize, &why);
  if (err != 0) {
    if (err != ENOENT) std::cerr << "cannot read " << why << std::endl;
    return false;
  }
  if (text.empty()) return false;

  const std::string encrypted = base64_decode(text);
  if (encrypted.size() < 4) return false;  // shorter than its checksum

  // A context of its own: calls on several threads never share key state.
  BlowfishCipher cipher;
  if (!cipher.SetKey(reinterpret_cast<const unsigned char*>(keyText.data()), keyText.size())) {
    return false;
  }
  std::vector<unsigned char> plain(encrypted.size());
  cipher.Decrypt(plain.data(), reinterpret_cast<const unsigned char*>(encrypted.data()),
                 encrypted.size());
  const uint32_t stored = uint32_t(plain[0]) | (uint32_t(plain[1]) << 8) |
                          (uint32_t(plain[2]) << 16) | (uint32_t(plain[3]) << 24);
  if (stored != CrcUtil::GetInstance()->Crc32(plain.data() + 4, plain.size() - 4)) return false;
  payload.assign(reinterpret_cast<const char*>(plain.data()) + 4, plain.size() - 4);
  return true;
}

}  // namespace appservices
