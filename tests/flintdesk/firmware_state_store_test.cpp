// The device tool's record of adapters that hold part of a firmware image:
// the adapter text made from a device information reply, and the records
// in AppConfig.ini (written and read back, beside the file's other settings).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/TestSupport.h"
#include "flintdesk/FirmwareState.h"

namespace {

using fdstate::PartImage;

TEST(FirmwareStateStore, AdapterTextLeavesTheSeedOut) {
  struct Case {
    const char* name;
    std::string reply, adapter;
  };
  // "version: " and 246 letters leave 1 byte of the limit: the "é" after them goes whole.
  const std::string longVersion = std::string(246, 'v') + "\xC3\xA9\xC3\xA9tail";
  const std::vector<Case> cases = {
      {"members in order, seed left out",
       "{\"seed\":\"0123456789ABCDEF\",\"mcu_info\":\"ESP32-S3\",\"version\":\"SAE J2534 2.4.1\"}",
       "mcu_info: ESP32-S3; version: SAE J2534 2.4.1"},
      {"another seed: the same adapter",
       "{\"seed\":\"FEDCBA9876543210\",\"mcu_info\":\"ESP32-S3\",\"version\":\"SAE J2534 2.4.1\"}",
       "mcu_info: ESP32-S3; version: SAE J2534 2.4.1"},
      {"not JSON: the reply itself", "VCI\tBoot 1.0", "VCI Boot 1.0"},
      {"only a seed: the reply itself", "{\"seed\":\"01\"}", "{\"seed\":\"01\"}"},
      {"empty reply", "", "(no device information)"},
      {"cut at a character boundary", "{\"version\":\"" + longVersion + "\"}",
       "version: " + std::string(246, 'v')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.adapter, fdstate::AdapterIdentity(c.reply)) << c.name;
  }
}

// Records survive the trip through the file whatever their adapter text
// holds; malformed records are skipped, the file's other settings stay.
TEST(FirmwareStateStore, RecordsAreKeptBesideTheOtherSettings) {
  testsupport::TempDir dir;
  const std::string ini = dir.path() + "/AppConfig.ini";
  testsupport::WriteFile(ini, "[APP_KEYS]\nCatalogAppId=x\n");
  fdstate::FirmwareStateStore store(ini);
  EXPECT_TRUE(store.Records().empty());

  const std::vector<PartImage> parts = {
      {"mcu_info: ESP32; version: 1,2;3 = 100% \"x\"", 2048, 3000},
      {"caf\xC3\xA9 [adapter] \\ #", 1024, 1048576},
  };
  for (const PartImage& p : parts) ASSERT_TRUE(store.Put(p));
  ASSERT_TRUE(store.Put(PartImage{parts[0].adapter, 1024, 3000}));  // replaces
  std::vector<PartImage> read = store.Records();
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ(parts[0].adapter, read[0].adapter);
  EXPECT_EQ(1024u, read[0].bytes);
  EXPECT_EQ(3000u, read[0].total);
  EXPECT_EQ(parts[1].adapter, read[1].adapter);
  EXPECT_EQ(1048576u, read[1].total);
  const std::string text = testsupport::ReadFile(ini);
  EXPECT_EQ(0u, text.find("[APP_KEYS]\nCatalogAppId=x\n")) << text;
  EXPECT_NE(std::string::npos, text.find("\n[FIRMWARE_STATE]\nParts=1024,3000,mcu_info:%20ESP32%3B%20version:%201%2C2%3B3"))
      << text;

  EXPECT_TRUE(store.Remove(parts[0].adapter));
  EXPECT_TRUE(store.Remove("no such adapter"));
  PartImage found;
  EXPECT_FALSE(store.Find(parts[0].adapter, &found));
  ASSERT_TRUE(store.Find(parts[1].adapter, &found));
  EXPECT_EQ(1024u, found.bytes);
  EXPECT_TRUE(store.Remove(parts[1].adapter));
  EXPECT_EQ(std::string::npos, testsupport::ReadFile(ini).find("Parts=")) << testsupport::ReadFile(ini);

  // Hand-edited or damaged values: only whole records count.
  testsupport::WriteFile(ini, "[FIRMWARE_STATE]\nParts=12,30,a%41;x,1,b;5,,c;7,8,;9,9,bad%4;1,2,ok%20too\n");
  read = store.Records();
  ASSERT_EQ(2u, read.size());
  EXPECT_EQ("aA", read[0].adapter);
  EXPECT_EQ("ok too", read[1].adapter);
}

TEST(FirmwareStateStore, AFileThatCannotBeWrittenIsReported) {
  testsupport::TempDir dir;
  // A folder where the file should be: never replaced.
  const std::string ini = dir.path() + "/AppConfig.ini";
  ASSERT_EQ(0, mkdir(ini.c_str(), 0700));
  fdstate::FirmwareStateStore store(ini);
  EXPECT_FALSE(store.Put(PartImage{"adapter", 1024, 3000}));
  EXPECT_TRUE(store.Records().empty());
}

TEST(FirmwareStateStore, RecordsAreBounded) {
  testsupport::TempDir dir;
  fdstate::FirmwareStateStore store(dir.path() + "/AppConfig.ini");
  for (size_t i = 0; i < fdstate::kMaxRecords; ++i) {
    ASSERT_TRUE(store.Put(PartImage{std::string(fdstate::kMaxAdapterBytes - 4, 'a') + std::to_string(i), i, 100}));
  }
  EXPECT_FALSE(store.Put(PartImage{"one more", 1, 2}));
  EXPECT_TRUE(store.Put(PartImage{std::string(fdstate::kMaxAdapterBytes - 4, 'a') + "7", 8, 100}));
  EXPECT_EQ(fdstate::kMaxRecords, store.Records().size());
}

}  // namespace
