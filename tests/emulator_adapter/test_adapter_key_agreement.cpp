// The emulator's key check and the key calculator library must agree: the
// built libgatecalc.so is loaded as the pass-thru library loads it and its
// keys are compared with the emulator's own derivation.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "emulator/adapter_keycalc.h"

namespace {

typedef int (*GetKeyFn)(const char*, const uint8_t*, uint8_t*, uint32_t);

TEST(AdapterKeyAgreement, EmulatorAndKeyLibraryDeriveTheSameKeys) {
  const char* out = std::getenv("TIDELINK_OUT_DIR");
  const std::string path = std::string(out ? out : ".") + "/libgatecalc.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getKey = reinterpret_cast<GetKeyFn>(dlsym(lib, "GetKey"));
  ASSERT_NE(getKey, nullptr);

  // The first call fixes the library's derivation to this text.
  const std::string text = "{6A1F3C52-9B0E-4D7A-8C21-5E94B0D3F7A6}";
  std::mt19937 rng(12345);
  for (int i = 0; i < 64; ++i) {
    uint8_t seed[8];
    for (uint8_t& b : seed) b = static_cast<uint8_t>(rng());
    uint8_t key[20] = {};
    ASSERT_EQ(getKey(text.c_str(), seed, key, 8), 0);
    const tlemu::Bytes mine = tlemu::EmuDeriveKey(text, seed, 8);
    ASSERT_EQ(tlemu::HexText(key, 8), tlemu::HexText(mine.data(), mine.size())) << "seed " << i;
  }
  dlclose(lib);
}

}  // namespace
