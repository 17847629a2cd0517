/* Key libraries that are not the adapter's, for the handshake's failure
 * table: built without GetKey (TL_KEYLIB_NO_GETKEY), or with a GetKey that
 * fails and writes nothing. */
#include <stdint.h>

#ifdef TL_KEYLIB_NO_GETKEY
__attribute__((visibility("default"))) int ComputeSomethingElse(void) { return 0; }
#else
__attribute__((visibility("default"))) int GetKey(const char* text, const uint8_t* seed,
                                                  uint8_t* key, uint32_t length) {
  (void)text;
  (void)seed;
  (void)key;
  (void)length;
  return 5;
}
#endif
