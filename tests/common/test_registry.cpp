// Registry access over a hand-written store: the Windows semantics that
// callers rely on.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/Registry.h"
#include "test_support.h"

namespace {

// Holds the values written after kLibraryKeyLine in SetUp.
const char kKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";
// Is never written to the store, so it stays a missing key.
const char kMissingKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\NO_SUCH_DEVICE";

class RegistryTest : public ::testing::Test {
 protected:
  // Rewrites the store before each test, so writes made by one test never reach the next. The
  // parent key comes first so that keys can be created under it.
  void SetUp() override {
    store_ = dir_.file("registry.reg");
    testsupport::WriteRegistry(store_, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04]\n\n" +
                                           std::string(testsupport::kLibraryKeyLine) +
                                           "\n"
                                           "\"Enablelog\"=dword:0000000a\n"
                                           "\"Logfile2534\"=\"C:\\\\Users\\\\Public\\\\j2534.log\"\n"
                                           "\"Small\"=\"AB\"\n"
                                           "\"Blob\"=hex:01,02,ff\n");
  }
  CRegistry* reg() { return CRegistry::GetInstance(); }

  testsupport::TempDir dir_;
  std::string store_;
};

TEST_F(RegistryTest, ReadsOfHandWrittenValues) {
  DWORD value = 99;
  // 0x0000000a is read as 10.
  EXPECT_TRUE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kKey, "Enablelog", value));
  EXPECT_EQ(value, 10u);
  std::string text;
  // The value name is matched regardless of case ("logfile2534" finds "Logfile2534"). The store's
  // doubled backslashes read back as single ones.
  EXPECT_TRUE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "logfile2534", text));
  EXPECT_EQ(text, "C:\\Users\\Public\\j2534.log");
  // The same key without the WOW6432Node part.
  EXPECT_TRUE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534", "Enablelog",
                               value));
  EXPECT_EQ(value, 10u);
  // 10 is nonzero, so ReadBool is true.
  EXPECT_TRUE(reg()->ReadBool(HKEY_LOCAL_MACHINE, kKey, "Enablelog"));
  BYTE blob[8] = {0};
  DWORD size = sizeof(blob);
  // size goes in as the buffer's 8 bytes and comes back as the value's 3.
  EXPECT_TRUE(reg()->ReadBinary(HKEY_LOCAL_MACHINE, kKey, "Blob", blob, size));
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(blob[2], 0xFF);
}

TEST_F(RegistryTest, MissingValueReadsAsNotSet) {
  DWORD value = 99;
  // A value missing from an existing key still succeeds and writes 0 or an empty text. ReadBool on
  // it is false, and ReadBinary fails.
  EXPECT_TRUE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kKey, "Enablefilter", value));
  EXPECT_EQ(value, 0u);
  std::string text = "previous";
  EXPECT_TRUE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "MQTT", text));
  EXPECT_EQ(text, "");
  uint64_t big = 5;
  EXPECT_TRUE(reg()->ReadQWORD(HKEY_LOCAL_MACHINE, kKey, "Nothing", big));
  EXPECT_EQ(big, 0u);
  EXPECT_FALSE(reg()->ReadBool(HKEY_LOCAL_MACHINE, kKey, "Nothing"));
  BYTE blob[4];
  DWORD size = sizeof(blob);
  EXPECT_FALSE(reg()->ReadBinary(HKEY_LOCAL_MACHINE, kKey, "Nothing", blob, size));
}

TEST_F(RegistryTest, MissingKeyIsFalseWithTheErrorCode) {
  DWORD value = 99;
  // A missing key fails, zeroes the DWORD and sets ERROR_FILE_NOT_FOUND, yet leaves the string
  // untouched.
  EXPECT_FALSE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kMissingKey, "Enablelog", value));
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  std::string text = "unchanged";
  EXPECT_FALSE(reg()->ReadString(HKEY_LOCAL_MACHINE, kMissingKey, "Logfile2534", text));
  EXPECT_EQ(text, "unchanged");
}

TEST_F(RegistryTest, OtherTypesReadWhenTheyFit) {
  // A REG_DWORD read as text: its bytes up to the first zero byte.
  ASSERT_TRUE(reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kKey, "Letters", 0x00434241));
  std::string text;
  EXPECT_TRUE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "Letters", text));
  EXPECT_EQ(text, "ABC");
  // A short text read as a DWORD: its first bytes.
  DWORD value = 0;
  // "AB" puts 0x41 in the low byte and 0x42 next, giving 0x4241 in the low 16 bits.
  EXPECT_TRUE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kKey, "Small", value));
  EXPECT_EQ(value & 0xFFFF, 0x4241u);
  // A long text does not fit four bytes.
  EXPECT_FALSE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kKey, "Logfile2534", value));
}

TEST_F(RegistryTest, StringSizeLimit) {
  std::string longest(4095, 'y');
  // A 4095-character text reads back whole. A 5000-character text can be written, but reading it
  // fails and the output is left as it was.
  ASSERT_TRUE(reg()->WriteString(HKEY_LOCAL_MACHINE, kKey, "Long", longest));
  std::string text;
  EXPECT_TRUE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "Long", text));
  EXPECT_EQ(text, longest);
  ASSERT_TRUE(reg()->WriteString(HKEY_LOCAL_MACHINE, kKey, "TooLong", std::string(5000, 'z')));
  text = "unchanged";
  EXPECT_FALSE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "TooLong", text));
  EXPECT_EQ(text, "unchanged");
}

TEST_F(RegistryTest, WritesReadBack) {
  const std::vector<std::string> texts = {"", "plain", "C:\\dir\\file.log", "quote \" inside",
                                          "192.168.4.1:1883;user;pw;AA:BB"};
  // The round trip includes the empty text and a quote inside the text.
  for (const auto& t : texts) {
    ASSERT_TRUE(reg()->WriteString(HKEY_LOCAL_MACHINE, kKey, "MQTT", t)) << t;
    std::string back = "x";
    EXPECT_TRUE(reg()->ReadString(HKEY_LOCAL_MACHINE, kKey, "MQTT", back));
    EXPECT_EQ(back, t);
  }
  for (DWORD v : {0u, 1u, 0xC0A80401u, 0xFFFFFFFFu}) {
    ASSERT_TRUE(reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kKey, "SSDP", v));
    DWORD back = 7;
    EXPECT_TRUE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, kKey, "SSDP", back));
    EXPECT_EQ(back, v);
  }
  ASSERT_TRUE(reg()->WriteQWORD(HKEY_LOCAL_MACHINE, kKey, "Big", 0x0123456789ABCDEFull));
  uint64_t big = 0;
  EXPECT_TRUE(reg()->ReadQWORD(HKEY_LOCAL_MACHINE, kKey, "Big", big));
  EXPECT_EQ(big, 0x0123456789ABCDEFull);
  ASSERT_TRUE(reg()->WriteBool(HKEY_LOCAL_MACHINE, kKey, "Flag", true));
  EXPECT_TRUE(reg()->ReadBool(HKEY_LOCAL_MACHINE, kKey, "Flag"));
  const BYTE data[3] = {7, 8, 9};
  ASSERT_TRUE(reg()->WriteBinary(HKEY_LOCAL_MACHINE, kKey, "Bin", data, 3));
  BYTE back[3] = {0};
  DWORD size = 3;
  EXPECT_TRUE(reg()->ReadBinary(HKEY_LOCAL_MACHINE, kKey, "Bin", back, size));
  EXPECT_EQ(back[2], 9);
  // Once the value is deleted, ReadBinary fails, unlike the missing values in the earlier test,
  // which read as not set.
  EXPECT_TRUE(reg()->DeleteValue(HKEY_LOCAL_MACHINE, kKey, "Bin"));
  EXPECT_FALSE(reg()->ReadBinary(HKEY_LOCAL_MACHINE, kKey, "Bin", back, size));
}

TEST_F(RegistryTest, WritersNeverCreateKeys) {
  // Writes to a missing key fail with ERROR_FILE_NOT_FOUND and leave the store byte-for-byte
  // unchanged. RegOpenKeyExA still cannot open the key afterwards.
  const std::string before = testsupport::ReadFile(store_);
  EXPECT_FALSE(reg()->WriteString(HKEY_LOCAL_MACHINE, kMissingKey, "MQTT", "x"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(reg()->WriteDWORD(HKEY_LOCAL_MACHINE, kMissingKey, "Enablelog", 1));
  EXPECT_EQ(testsupport::ReadFile(store_), before);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kMissingKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, CreateRegistryKeyReportsInsteadOfExiting) {
  // CreateRegistryKey fails under a missing parent and succeeds twice under an existing one. The
  // key, made through the path without WOW6432Node, can then be written through the path with it.
  EXPECT_FALSE(reg()->CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\NoSuchVendor", "Child"));
  EXPECT_TRUE(reg()->CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", "NEW_DEVICE"));
  EXPECT_TRUE(reg()->CreateRegistryKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", "NEW_DEVICE"));
  EXPECT_TRUE(reg()->WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\NEW_DEVICE",
                                 "Name", "x"));
  // Nobody but the owner may write the store.
  struct stat st;
  ASSERT_EQ(stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

TEST_F(RegistryTest, CreateAndDeleteKeys) {
  const std::string base = "SOFTWARE\\Tidelink\\Test";
  // CreateKey makes both levels below SOFTWARE. DeleteKey removes the key together with its
  // subkey, and deleting it a second time fails.
  EXPECT_TRUE(reg()->CreateKey(HKEY_LOCAL_MACHINE, base + "\\Inner"));
  EXPECT_TRUE(reg()->WriteDWORD(HKEY_LOCAL_MACHINE, base + "\\Inner", "v", 3));
  EXPECT_TRUE(reg()->DeleteKey(HKEY_LOCAL_MACHINE, base));  // has a subkey: deleted as a tree
  DWORD value = 0;
  EXPECT_FALSE(reg()->ReadDWORD(HKEY_LOCAL_MACHINE, base + "\\Inner", "v", value));
  EXPECT_FALSE(reg()->DeleteKey(HKEY_LOCAL_MACHINE, base));
}

}  // namespace
