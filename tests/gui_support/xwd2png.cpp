// xwd2png IN.xwd OUT.png: converts an xwd screenshot (ZPixmap, TrueColor,
// 16/24/32 bits per pixel) to a PNG file (8-bit RGB), with zlib only.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Reads a big-endian 32-bit header field: the bytes 00 00 02 80 give 640.
uint32_t Be32(const unsigned char* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Counts a mask's trailing zero bits: 0x00FF0000 gives 16, and a zero mask gives 0 instead of
// looping.
int Shift(uint32_t mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++s;
  }
  return s;
}

// Scales one channel to 0..255 by its own width. For example, red mask 0xF800 has shift 11 and
// maximum 31, so 16 becomes 16*255/31 = 131.
unsigned char Channel(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  const uint32_t v = (pixel & mask) >> Shift(mask);
  const uint32_t max = mask >> Shift(mask);
  return (unsigned char)(v * 255 / max);
}

// Appends a PNG chunk. The length counts the data only, while the CRC covers the type letters plus
// the data, so IEND gets length 0.
void Chunk(std::string& png, const char* type, const std::string& data) {
  unsigned char len[4] = {(unsigned char)(data.size() >> 24), (unsigned char)(data.size() >> 16),
                          (unsigned char)(data.size() >> 8), (unsigned char)data.size()};
  png.append(reinterpret_cast<char*>(len), 4);
  std::string body = std::string(type, 4) + data;
  png += body;
  const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
  unsigned char c[4] = {(unsigned char)(crc >> 24), (unsigned char)(crc >> 16), (unsigned char)(crc >> 8), (unsigned char)crc};
  png.append(reinterpret_cast<char*>(c), 4);
}

}  // namespace

// Exits with 2 on wrong usage, 1 on unsupported or truncated input or a failed compression or
// write, and 0 once the PNG is written.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xwd2png IN.xwd OUT.png\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every header field read below lies within the first 80 bytes.
  if (f.size() < 100) return 1;
  const uint32_t headerSize = Be32(&f[0]);
  const uint32_t format = Be32(&f[8]);
  const uint32_t width = Be32(&f[16]), height = Be32(&f[20]);
  const uint32_t byteOrder = Be32(&f[28]);
  const uint32_t bpp = Be32(&f[44]), bytesPerLine = Be32(&f[48]);
  const uint32_t redMask = Be32(&f[56]), greenMask = Be32(&f[60]), blueMask = Be32(&f[64]);
  const uint32_t ncolors = Be32(&f[76]);
  if (format != 2 || (bpp != 16 && bpp != 24 && bpp != 32) || width == 0 || height == 0 || width > 16384 ||
      height > 16384) {
    fprintf(stderr, "xwd2png: unsupported image\n");
    return 1;
  }
  // Pixel rows follow the header and its 12-byte colour entries: a 100-byte header with 256
  // colours puts them at 3172.
  const uint64_t offset = uint64_t(headerSize) + uint64_t(ncolors) * 12;
  if (offset + uint64_t(bytesPerLine) * height > f.size() || bytesPerLine < width * (bpp / 8)) return 1;
  std::string raw;
  raw.reserve(size_t(height) * (1 + width * 3));
  for (uint32_t y = 0; y < height; ++y) {
    raw += char(0);  // filter: none
    const unsigned char* row = &f[size_t(offset + uint64_t(y) * bytesPerLine)];
    for (uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + size_t(x) * (bpp / 8);
      uint32_t pixel = 0;
      // With byteOrder 0, the 24-bit pixel bytes 11 22 33 give 0x332211; otherwise they give
      // 0x112233.
      for (uint32_t b = 0; b < bpp / 8; ++b) {
        pixel |= byteOrder == 0 ? uint32_t(p[b]) << (8 * b) : uint32_t(p[b]) << (8 * (bpp / 8 - 1 - b));
      }
      raw += char(Channel(pixel, redMask));
      raw += char(Channel(pixel, greenMask));
      raw += char(Channel(pixel, blueMask));
    }
  }
  // Sized for the worst case, then trimmed to what zlib wrote.
  uLongf size = compressBound(uLong(raw.size()));
  std::string packed(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
                uLong(raw.size()), 6) != Z_OK) {
    return 1;
  }
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  for (uint32_t v : {width, height}) {
    for (int s = 24; s >= 0; s -= 8) ihdr += char((v >> s) & 0xFF);
  }
  ihdr += char(8);  // bit depth
  ihdr += char(2);  // colour type RGB
  ihdr += std::string(3, '\0');
  Chunk(png, "IHDR", ihdr);
  Chunk(png, "IDAT", packed);
  Chunk(png, "IEND", "");
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << png;
  return out.good() ? 0 : 1;
}
