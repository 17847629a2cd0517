// The encrypted container of the firmware catalogue and images.
//
// Container: one line of base64 whose decoded bytes are P encrypted with
// BlowfishCipher (complete 8-byte blocks; the last length % 8 bytes stay in
// clear). P is the little-endian CrcUtil::Crc32 of the payload, then the
// payload. The key is the bytes of a key text.
#pragma once

#include <string>

namespace appservices {

// Reads the container at path into payload. False (payload untouched) for
// an empty key text, a missing, empty or too short file, or a checksum that
// does not match. Safe on several threads at once (each call keys a cipher
// of its own).
bool ReadBlowfishFile(const std::string& path, const std::string& keyText, std::string& payload);

}  // namespace appservices
