// The key calculator as the pass-thru library loads it: dlopen of
// libgatecalc.so and its only export GetKey. Expected keys are computed here
// from the shared constants with a CRC-64 of the test's own and Mbed TLS
// RIPEMD-160.
#include <dlfcn.h>
#include <mbedtls/ripemd160.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gatecalc/key_constants.h"

namespace {

typedef int (*GetKeyFn)(const char*, const uint8_t*, uint8_t*, uint32_t);

std::string LibraryPath() {
  const char* out = getenv("TIDELINK_OUT_DIR");
  return std::string(out ? out : ".") + "/libgatecalc.so";
}

// Each instance loads its own copy of the library, so that every test starts
// with a calculator whose derivation is not fixed yet.
class FreshLibrary {
 public:
  FreshLibrary() {
    static std::atomic<int> counter{0};
    path_ = "/tmp/tl_gatecalc_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".so";
    std::ifstream in(LibraryPath(), std::ios::binary);
    std::ofstream out(path_, std::ios::binary);
    out << in.rdbuf();
    out.close();
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) fn_ = reinterpret_cast<GetKeyFn>(dlsym(handle_, "GetKey"));
  }
  ~FreshLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
    unlink(path_.c_str());
  }
  GetKeyFn GetKey() const { return fn_; }
  void* handle() const { return handle_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  GetKeyFn fn_ = nullptr;
};

// CRC-64 step of the derivation, bit by bit: the table entry for an index is
// the index in the top byte divided by the polynomial, most significant bit
// first.
uint64_t RefCrc64(uint64_t crc, const std::string& text) {
  for (unsigned char b : text) {
    uint64_t entry = uint64_t((crc ^ b) & 0xFF) << 56;
    for (int i = 0; i < 8; ++i) {
      bool top = (entry >> 63) & 1;
      entry <<= 1;
      if (top) entry ^= gatecalc::kCrc64Polynomial;
    }
    crc = (crc >> 8) ^ entry;
  }
  return crc;
}

std::array<uint8_t, 16> BlockFor(const std::string& text) {
  std::array<uint8_t, 16> block;
  if (text.empty()) {
    memcpy(block.data(), gatecalc::kDefaultBlock, 16);
    return block;
  }
  uint64_t crc = RefCrc64(gatecalc::kTextCrc64Initial, text);
  for (int i = 0; i < 8; ++i) block[i] = uint8_t(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) block[8 + i] = uint8_t(gatecalc::kFixedWord1 >> (8 * i));
  for (int i = 0; i < 4; ++i) block[12 + i] = uint8_t(gatecalc::kFixedWord2 >> (8 * i));
  return block;
}

std::vector<uint8_t> ExpectedKey(const std::string& text, const std::vector<uint8_t>& seed) {
  std::array<uint8_t, 16> block = BlockFor(text);
  std::vector<uint8_t> input(block.begin(), block.end());
  input.insert(input.end(), seed.begin(), seed.end());
  uint8_t digest[20];
  mbedtls_ripemd160_ret(input.data(), input.size(), digest);
  return std::vector<uint8_t>(digest, digest + seed.size());
}

std::vector<uint8_t> Call(GetKeyFn fn, const char* text, const std::vector<uint8_t>& seed) {
  std::vector<uint8_t> key(seed.size(), 0xCC);
  EXPECT_EQ(fn(text, seed.data(), key.data(), uint32_t(seed.size())), 0);
  return key;
}

const char kTextA[] = "7d3f0c52-91ae-4b6e-8c27-e5a04f19b6d3";
const char kTextB[] = "00000000-1111-2222-3333-444444444444";
const std::vector<uint8_t> kSeed = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

TEST(GateCalc, ReferenceCrc64MatchesPublishedValues) {
  EXPECT_EQ(RefCrc64(0, "abc"), 0x6C065769A1B6A38Full);
  EXPECT_EQ(RefCrc64(0, "123456789"), 0x733F076B5E63C481ull);
}

TEST(GateCalc, KeyIsDeterministicAndFollowsTheDerivation) {
  FreshLibrary lib;
  ASSERT_NE(lib.GetKey(), nullptr) << dlerror();
  std::vector<uint8_t> first = Call(lib.GetKey(), kTextA, kSeed);
  EXPECT_EQ(first, ExpectedKey(kTextA, kSeed));
  EXPECT_EQ(Call(lib.GetKey(), kTextA, kSeed), first);
  std::vector<uint8_t> other = kSeed;
  other[7] ^= 1;
  EXPECT_NE(Call(lib.GetKey(), kTextA, other), first);
  // Every length from 1 to 20 gives the start of the same digest.
  std::vector<uint8_t> seed20(20);
  for (size_t i = 0; i < seed20.size(); ++i) seed20[i] = uint8_t(i * 13);
  for (size_t len = 1; len <= 20; ++len) {
    std::vector<uint8_t> seed(seed20.begin(), seed20.begin() + long(len));
    EXPECT_EQ(Call(lib.GetKey(), kTextA, seed), ExpectedKey(kTextA, seed)) << "length " << len;
  }
  // Another process (here: another copy of the library) computes the same key.
  FreshLibrary again;
  EXPECT_EQ(Call(again.GetKey(), kTextA, kSeed), first);
}

TEST(GateCalc, FirstTextWins) {
  FreshLibrary lib;
  ASSERT_NE(lib.GetKey(), nullptr);
  std::vector<uint8_t> a = Call(lib.GetKey(), kTextA, kSeed);
  EXPECT_EQ(Call(lib.GetKey(), kTextB, kSeed), a);
  EXPECT_NE(ExpectedKey(kTextB, kSeed), a);
}

TEST(GateCalc, EmptyFirstTextKeepsTheDefaultBlock) {
  FreshLibrary lib;
  ASSERT_NE(lib.GetKey(), nullptr);
  std::vector<uint8_t> d = Call(lib.GetKey(), "", kSeed);
  EXPECT_EQ(d, ExpectedKey("", kSeed));
  EXPECT_EQ(Call(lib.GetKey(), kTextA, kSeed), d);
}

TEST(GateCalc, BadArgumentsWriteNothingAndFixNothing) {
  FreshLibrary lib;
  GetKeyFn getKey = lib.GetKey();
  ASSERT_NE(getKey, nullptr);
  std::vector<uint8_t> seed(32, 0x42);
  std::vector<uint8_t> key(32, 0xCC);
  EXPECT_NE(getKey(nullptr, seed.data(), key.data(), 8), 0);
  EXPECT_NE(getKey(kTextB, nullptr, key.data(), 8), 0);
  EXPECT_NE(getKey(kTextB, seed.data(), nullptr, 8), 0);
  EXPECT_NE(getKey(kTextB, seed.data(), key.data(), 0), 0);
  EXPECT_NE(getKey(kTextB, seed.data(), key.data(), 21), 0);
  EXPECT_NE(getKey(kTextB, seed.data(), key.data(), 0xFFFFFFFFu), 0);
  EXPECT_EQ(key, std::vector<uint8_t>(32, 0xCC));
  // None of them was a first call: the next valid text still fixes the block.
  EXPECT_EQ(Call(getKey, kTextA, kSeed), ExpectedKey(kTextA, kSeed));
  // 20 is the longest key; nothing is written past it.
  EXPECT_EQ(getKey(kTextA, seed.data(), key.data(), 20), 0);
  EXPECT_EQ(key[20], 0xCC);
}

TEST(GateCalc, ConcurrentFirstCallsAgree) {
  FreshLibrary lib;
  GetKeyFn getKey = lib.GetKey();
  ASSERT_NE(getKey, nullptr);
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> keys(kThreads, std::vector<uint8_t>(8, 0));
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      results[t] = getKey(t % 2 ? kTextA : kTextB, kSeed.data(), keys[t].data(), 8);
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::vector<uint8_t>> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), 1u);
  for (int r : results) EXPECT_EQ(r, 0);
  const auto& k = *distinct.begin();
  EXPECT_TRUE(k == ExpectedKey(kTextA, kSeed) || k == ExpectedKey(kTextB, kSeed));
}

TEST(GateCalc, ExportsOnlyGetKey) {
  std::string cmd = "nm -D --defined-only '" + LibraryPath() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> symbols;
  char line[512];
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    size_t sp = s.find_last_of(' ');
    std::string name = sp == std::string::npos ? s : s.substr(sp + 1);
    if (!name.empty()) symbols.push_back(name);
  }
  int rc = pclose(p);
  if (rc != 0 && symbols.empty()) GTEST_SKIP() << "nm is not available";
  EXPECT_EQ(symbols, std::vector<std::string>{"GetKey"});
}

}  // namespace
