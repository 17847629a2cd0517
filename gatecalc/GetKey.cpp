// The library's single export.
#include <cstdint>

#include "KeyCalculator.h"
#include "gatecalc/key_constants.h"

// Writes length key bytes computed from the seed; the first call's text
// fixes the derivation for the life of the process. A null pointer, a
// length of 0 or a length above 20 returns non-zero and writes nothing.
extern "C" __attribute__((visibility("default"))) int GetKey(const char* text, const uint8_t* seed, uint8_t* key,
                                                              uint32_t length) {
  if (text == nullptr || seed == nullptr || key == nullptr || length == 0 || length > gatecalc::kMaxKeyLength) {
    return gatecalc::kGetKeyInvalidArgument;
  }
  try {
    CKeyCalculator* calc = CKeyCalculator::GetInstance();
    calc->Prepare(text);
    return calc->ComputeKey(seed, key, length) ? gatecalc::kGetKeyOk : gatecalc::kGetKeyInvalidArgument;
  } catch (...) {
    return gatecalc::kGetKeyInvalidArgument;  // no exception crosses the C interface
  }
}
