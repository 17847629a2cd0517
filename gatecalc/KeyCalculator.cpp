/*
 * Computes the adapter handshake key as a RIPEMD-160 digest of a 16-byte block followed by the
 * seed, cut to the asked length. The block starts as kDefaultBlock, and Prepare, effective only on
 * its first call in the process, may replace it from a CRC-64 of the text and two fixed words.
 * GetKey calls Prepare before every ComputeKey, so the block is fixed before the first key is
 * computed.
 */
#include "KeyCalculator.h"

#include <mbedtls/ripemd160.h>

#include <cstring>
#include <vector>

#include "common/Crc64.h"
#include "gatecalc/key_constants.h"

namespace {

void PutLe32(uint8_t* out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}

}  // namespace

CKeyCalculator* CKeyCalculator::GetInstance() {
  static CKeyCalculator instance;
  return &instance;
}

CKeyCalculator::CKeyCalculator() { memcpy(m_block, gatecalc::kDefaultBlock, sizeof(m_block)); }

uint64_t CKeyCalculator::TextCrc64(const uint8_t* bytes, size_t count) {
  return tidelink::Crc64Ecma(gatecalc::kTextCrc64Initial, bytes, count);
}

void CKeyCalculator::Prepare(const char* text) {
  std::call_once(m_once, [this, text]() {
    m_strText = (text != nullptr) ? text : "";
    if (!m_strText.empty()) {
      uint64_t crc = TextCrc64(reinterpret_cast<const uint8_t*>(m_strText.data()), m_strText.size());
      // Low 32 bits at bytes 0..3, high at 4..7, each little-endian: 0x1122334455667788 gives 88
      // 77 66 55 44 33 22 11.
      PutLe32(m_block + 0, uint32_t(crc));
      PutLe32(m_block + 4, uint32_t(crc >> 32));
      PutLe32(m_block + 8, gatecalc::kFixedWord1);
      PutLe32(m_block + 12, gatecalc::kFixedWord2);
    }
    m_ready = 1;  // an empty text keeps the default block
  });
}

bool CKeyCalculator::ComputeKey(const uint8_t* seed, uint8_t* key, uint32_t length) {
  if (seed == nullptr || key == nullptr || length == 0 || length > gatecalc::kMaxKeyLength) return false;
  std::vector<uint8_t> seedCopy(seed, seed + length);
  uint8_t digest[20];
  // A digest context of its own for every call.
  mbedtls_ripemd160_context ctx;
  mbedtls_ripemd160_init(&ctx);
  int rc = mbedtls_ripemd160_starts_ret(&ctx);
  if (rc == 0) rc = mbedtls_ripemd160_update_ret(&ctx, m_block, sizeof(m_block));
  if (rc == 0) rc = mbedtls_ripemd160_update_ret(&ctx, seedCopy.data(), seedCopy.size());
  if (rc == 0) rc = mbedtls_ripemd160_finish_ret(&ctx, digest);
  mbedtls_ripemd160_free(&ctx);
  if (rc != 0) return false;
  memcpy(key, digest, length);
  return true;
}
