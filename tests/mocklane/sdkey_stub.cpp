// Stand-in for the outside CCP seed-and-key library sdkey-32bit.dll: exports
// ASAP1A_CCP_ComputeKeyFromSeed, writes a key of its own (each seed byte
// XOR 0x5A) and records every call:
//   $SDKEY_STUB_LOG             one line "CALL <seed length> <capacity>" per call
//   $TIDELINK_GUI_TEST_RECORD   "CCPCALL\t<seed length>\t<capacity>", so a
//                               window test sees when the call came
#include <cstdio>
#include <cstdlib>

namespace {
void AppendLine(const char* variable, const char* line) {
  const char* path = getenv(variable);
  if (path == nullptr || *path == '\0') return;
  FILE* f = fopen(path, "a");
  if (f == nullptr) return;
  fputs(line, f);
  fputc('\n', f);
  fclose(f);
}
}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned long ASAP1A_CCP_ComputeKeyFromSeed(
    unsigned char* seed, unsigned short seedLength, unsigned char* key, unsigned short capacity,
    unsigned short* keyLength) {
  char line[64];
  snprintf(line, sizeof(line), "CALL %u %u", unsigned(seedLength), unsigned(capacity));
  AppendLine("SDKEY_STUB_LOG", line);
  snprintf(line, sizeof(line), "CCPCALL\t%u\t%u", unsigned(seedLength), unsigned(capacity));
  AppendLine("TIDELINK_GUI_TEST_RECORD", line);
  if (seed == nullptr || key == nullptr || keyLength == nullptr || capacity < seedLength) return 1;
  for (unsigned i = 0; i < seedLength; ++i) key[i] = static_cast<unsigned char>(seed[i] ^ 0x5A);
  *keyLength = seedLength;
  return 0;
}
