// Seed-to-key calculator of the adapter's security-access handshake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CKeyCalculator {
 public:
  // The process-wide object (created once, thread-safely).
  static CKeyCalculator* GetInstance();

  // First call only (once, under std::call_once): keeps the text and, when
  // it is not empty, fixes the block from its checksum and the two fixed
  // words. Later texts are ignored.
  void Prepare(const char* text);

  // key[0..length) = the first length bytes of RIPEMD-160(block || seed).
  // length must be 1..20.
  bool ComputeKey(const uint8_t* seed, uint8_t* key, uint32_t length);

  // 64-bit checksum of the text bytes from the derivation's initial value.
  static uint64_t TextCrc64(const uint8_t* bytes, size_t count);

 private:
  CKeyCalculator();

  std::string m_strText;
  uint8_t m_block[16];
  uint8_t m_ready = 0;
  std::once_flag m_once;
};
