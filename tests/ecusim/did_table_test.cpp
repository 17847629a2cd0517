// The simulated DID table: default rows and the exact file they are saved
// in, lookups, changes through the channel's write, field bounds, the
// one-row archives and damaged files.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "../support/FileWriterSupport.h"
#include "../support/TestSupport.h"
#include "ecusim/EcuSimDid.h"
#include "ecusim/SimDidTable.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The file the defaults are saved in, written out by hand; KEY1 and KEY2
// stand for the two random keys, in ascending order.
const char kDefaultFile[] =
    "<m_ECU_Sim_DIDUsr class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
    "\t<m_strUser_Comment>COMMENT</m_strUser_Comment>\n"
    "\t<ECU_Sim_DID class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t<count>2</count>\n"
    "\t\t<item_version>0</item_version>\n"
    "\t\t<item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n"
    "\t\t\t<first>KEY1</first>\n"
    "\t\t\t<second class_id=\"3\" tracking_level=\"1\" version=\"0\" object_id=\"_0\">\n"
    "\t\t\t\t<clsid>KEY1</clsid>\n"
    "\t\t\t\t<ecu_did_req>REQ1</ecu_did_req>\n"
    "\t\t\t\t<ecu_did_resp>RESP1</ecu_did_resp>\n"
    "\t\t\t\t<ecu_did_name>NAME1</ecu_did_name>\n"
    "\t\t\t\t<ecu_did_unit>UNIT1</ecu_did_unit>\n"
    "\t\t\t\t<ecu_did_fomula>None</ecu_did_fomula>\n"
    "\t\t\t\t<ecu_did_notes>None</ecu_did_notes>\n"
    "\t\t\t</second>\n"
    "\t\t</item>\n"
    "\t\t<item>\n"
    "\t\t\t<first>KEY2</first>\n"
    "\t\t\t<second object_id=\"_1\">\n"
    "\t\t\t\t<clsid>KEY2</clsid>\n"
    "\t\t\t\t<ecu_did_req>REQ2</ecu_did_req>\n"
    "\t\t\t\t<ecu_did_resp>RESP2</ecu_did_resp>\n"
    "\t\t\t\t<ecu_did_name>NAME2</ecu_did_name>\n"
    "\t\t\t\t<ecu_did_unit>UNIT2</ecu_did_unit>\n"
    "\t\t\t\t<ecu_did_fomula>None</ecu_did_fomula>\n"
    "\t\t\t\t<ecu_did_notes>None</ecu_did_notes>\n"
    "\t\t\t</second>\n"
    "\t\t</item>\n"
    "\t</ECU_Sim_DID>\n"
    "</m_ECU_Sim_DIDUsr>\n";

const char kVin[] = "W0L000043MB541326";

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// A file of the given rows (key, request, response), written by hand.
std::string TableFile(const std::vector<std::array<std::string, 3>>& rows) {
  std::string out =
      "<m_ECU_Sim_DIDUsr class_id=\"0\" tracking_level=\"0\" version=\"0\">\n"
      "\t<m_strUser_Comment>hand made</m_strUser_Comment>\n"
      "\t<ECU_Sim_DID class_id=\"1\" tracking_level=\"0\" version=\"0\">\n"
      "\t\t<count>" + std::to_string(rows.size()) + "</count>\n"
      "\t\t<item_version>0</item_version>\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    out += i == 0 ? "\t\t<item class_id=\"2\" tracking_level=\"0\" version=\"0\">\n" : "\t\t<item>\n";
    out += "\t\t\t<first>" + rows[i][0] + "</first>\n";
    out += i == 0 ? "\t\t\t<second class_id=\"3\" tracking_level=\"1\" version=\"0\" object_id=\"_0\">\n"
                  : "\t\t\t<second object_id=\"_" + std::to_string(i) + "\">\n";
    out += "\t\t\t\t<clsid>" + rows[i][0] + "</clsid>\n";
    out += "\t\t\t\t<ecu_did_req>" + rows[i][1] + "</ecu_did_req>\n";
    out += "\t\t\t\t<ecu_did_resp>" + rows[i][2] + "</ecu_did_resp>\n";
    out += "\t\t\t\t<ecu_did_name></ecu_did_name>\n\t\t\t\t<ecu_did_unit></ecu_did_unit>\n";
    out += "\t\t\t\t<ecu_did_fomula></ecu_did_fomula>\n\t\t\t\t<ecu_did_notes></ecu_did_notes>\n";
    out += "\t\t\t</second>\n\t\t</item>\n";
  }
  return out + "\t</ECU_Sim_DID>\n</m_ECU_Sim_DIDUsr>\n";
}

class DidTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIDELINK_HOST_DIR", dir_.path().c_str(), 1);
    setenv("TIDELINK_REGISTRY", dir_.file("registry.reg").c_str(), 1);
    SimDidTable::ReleaseInstance();
  }
  void TearDown() override { SimDidTable::ReleaseInstance(); }
  std::string File() const { return dir_.file("ECU_Sim_DID.xml"); }
  // The setting DidTableMaxSize (bytes) in the scratch registry store.
  void SetMaxTableSize(unsigned bytes) {
    char value[16];
    std::snprintf(value, sizeof value, "%08x", bytes);
    WriteFile(dir_.file("registry.reg"),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534]\r\n"
              "\"DidTableMaxSize\"=dword:" + std::string(value) + "\r\n");
    ::chmod(dir_.file("registry.reg").c_str(), 0600);
  }
  SimDidTable* Table() { return SimDidTable::GetInstance(); }
  // A fresh process: the table is read from the file again.
  void Restart() { SimDidTable::ReleaseInstance(); }
  std::string Read(uint32_t did, uint32_t sid = 0x22, bool* found = nullptr) {
    uint8_t data[4128];
    std::memset(data, 0xEE, sizeof(data));
    unsigned long size = 12345;
    const bool ok = Table()->ReadDid(sid, did, &size, data, sizeof(data));
    if (found) *found = ok;
    if (!ok) {
      EXPECT_EQ(12345ul, size);
      EXPECT_EQ(0xEE, data[0]);
      return "";
    }
    return std::string(reinterpret_cast<char*>(data), size);
  }
  TempDir dir_;
};

TEST_F(DidTableTest, FirstReadCreatesTheFileWithTheTwoDefaultRows) {
  ASSERT_FALSE(testsupport::FileExists(File()));
  EXPECT_EQ(kVin, Read(0xF190));
  EXPECT_EQ(std::string("\x55"), Read(0xF40D));

  const std::string file = ReadFile(File());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(file, m, std::regex("<first>([^<]*)</first>[^]*<first>([^<]*)</first>")));
  const std::string key1 = m[1], key2 = m[2];
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(key1, uuid4)) << key1;
  EXPECT_TRUE(std::regex_match(key2, uuid4)) << key2;
  EXPECT_LT(key1, key2);
  ASSERT_TRUE(std::regex_search(file, m, std::regex("<m_strUser_Comment>([^<]*)<")));
  EXPECT_FALSE(std::string(m[1]).empty());

  // Which default row sorts first depends on the random keys.
  const bool vinFirst = file.find("F190") < file.find("F40D");
  std::string expected = Replace(kDefaultFile, "COMMENT", m[1]);
  const char* rows[2][4] = {{"F190", "57304C3030303034334D42353431333236", "Vin", "None"},
                            {"F40D", "55", "Vehicle Speed", "km/h"}};
  for (int i = 0; i < 2; ++i) {
    const auto& row = rows[vinFirst ? i : 1 - i];
    const std::string n = std::to_string(i + 1);
    expected = Replace(expected, "REQ" + n, row[0]);
    expected = Replace(expected, "RESP" + n, row[1]);
    expected = Replace(expected, "NAME" + n, row[2]);
    expected = Replace(expected, "UNIT" + n, row[3]);
  }
  expected = Replace(Replace(expected, "KEY1", key1), "KEY2", key2);
  // The archive may end with an empty line.
  EXPECT_EQ(expected, file.substr(0, expected.size()));
  EXPECT_EQ(std::string::npos, file.find_first_not_of("\n", expected.size()));

  // The file is read back as it was written: no second pair of defaults.
  Restart();
  std::map<std::string, DidRecord> records;
  EXPECT_EQ(2, Table()->Table()->GetRecords(records));
  EXPECT_EQ(1u, records.count(key1));
}

TEST_F(DidTableTest, Lookups) {
  WriteFile(File(), TableFile({{"b-second", "F1900A", "0102"},
                               {"a-first", "F190", "AABB"},
                               {"c-empty", "1111", ""},
                               {"d-later", "1111", "CC"},
                               {"e-odd", "2222", "ABC"},
                               {"f-short", "33", "DD"},
                               {"g-nothex", "44XY", "EE"}}));
  struct Case {
    uint32_t sid, did;
    bool found;
    std::string answer;
  } cases[] = {
      {0x22, 0xF190, true, "\xAA\xBB"},  // two rows: the key sorting first answers
      {0x22, 0x1111, true, "\xCC"},      // a row with an empty response is passed over
      {0x22, 0x1234, false, ""},         // no row
      {0x19, 0xF190, false, ""},         // not ReadDataByIdentifier
      {0x122, 0xF190, true, "\xAA\xBB"}, // only the low byte of the SID counts
      {0x22, 0x2222, false, ""},         // response text that is not hexadecimal
      {0x22, 0x0033, false, ""},         // request text of one byte has no DID
      {0x22, 0x10F190, false, ""},       // all 32 bits must match
  };
  for (const Case& c : cases) {
    bool found = false;
    const std::string answer = Read(c.did, c.sid, &found);
    EXPECT_EQ(c.found, found) << std::hex << c.sid << " " << c.did;
    EXPECT_EQ(c.answer, answer) << std::hex << c.sid << " " << c.did;
  }
  // A table that is not empty gets no defaults and is not rewritten.
  EXPECT_EQ(std::string::npos, ReadFile(File()).find("Vehicle Speed"));
}

TEST_F(DidTableTest, ResponseChangeIsSeenAtOnceButNotSaved) {
  EXPECT_EQ("\x55", Read(0xF40D));
  const uint8_t data[] = {0x00, 0x64};
  EXPECT_TRUE(Table()->WriteMsg(0x22, 0xF40D, 2, 2, data));
  EXPECT_EQ(std::string("\x00\x64", 2), Read(0xF40D));
  EXPECT_NE(std::string::npos, ReadFile(File()).find("<ecu_did_resp>55</ecu_did_resp>"));
  // Other RxStatus values and other services change nothing.
  const uint8_t other[] = {0x01};
  EXPECT_FALSE(Table()->WriteMsg(0x22, 0xF40D, 3, 1, other));
  EXPECT_FALSE(Table()->WriteMsg(0x2E, 0xF40D, 2, 1, other));
  EXPECT_EQ(std::string("\x00\x64", 2), Read(0xF40D));
}

TEST_F(DidTableTest, AddedRowIsReadAndSaved) {
  Read(0xF190);
  DidRecord record;
  std::memset(&record, 0, sizeof(record));
  std::strcpy(record.clsid, "ignored");
  std::strcpy(record.ecu_did_req, "0101");
  std::strcpy(record.ecu_did_resp, "DEADBEEF");
  std::strcpy(record.ecu_did_name, "Test & <row>");
  uint8_t data[4128] = {0};
  std::memcpy(data, &record, sizeof(record));
  EXPECT_TRUE(Table()->WriteMsg(0x22, 0, 1, sizeof(record), data));
  EXPECT_EQ("\xDE\xAD\xBE\xEF", Read(0x0101));
  const std::string file = ReadFile(File());
  EXPECT_NE(std::string::npos, file.find("<ecu_did_resp>DEADBEEF</ecu_did_resp>"));
  EXPECT_NE(std::string::npos, file.find("Test &amp; &lt;row&gt;"));
  EXPECT_EQ(std::string::npos, file.find("ignored"));
  Restart();
  EXPECT_EQ("\xDE\xAD\xBE\xEF", Read(0x0101));
  EXPECT_EQ(kVin, Read(0xF190));
}

TEST_F(DidTableTest, FieldsAreBounded) {
  // A record whose texts fill their fields without any NUL.
  DidRecord record;
  std::memset(&record, 'A', sizeof(record));
  std::memset(record.ecu_did_req, 0, sizeof(record.ecu_did_req));
  std::strcpy(record.ecu_did_req, "0202");
  const CECU_Sim_0x22_DID_table row = ecusim::RecordToRow(record);
  EXPECT_EQ(513u, row.ecu_did_resp.size());
  EXPECT_EQ(129u, row.ecu_did_unit.size());
  EXPECT_EQ(513u, row.ecu_did_notes.size());
  // Written back, every text is cut to its field and ends with NUL.
  DidRecord out;
  std::memset(&out, 'Z', sizeof(out));
  ecusim::RowToRecord(row, out);
  EXPECT_EQ(512u, std::strlen(out.ecu_did_resp));
  EXPECT_EQ(128u, std::strlen(out.ecu_did_unit));
  EXPECT_EQ('\0', out.ecu_did_notes[512]);

  // Responses: at most 512 hexadecimal digits (256 bytes).
  Read(0xF40D);
  std::vector<uint8_t> big(257, 0x42);
  EXPECT_FALSE(Table()->WriteMsg(0x22, 0xF40D, 2, 257, big.data()));
  EXPECT_EQ("\x55", Read(0xF40D));
  EXPECT_TRUE(Table()->WriteMsg(0x22, 0xF40D, 2, 256, big.data()));
  EXPECT_EQ(std::string(256, '\x42'), Read(0xF40D));
  EXPECT_FALSE(Table()->SetDidResponse(0xF40D, std::string(514, 'A')));
  EXPECT_FALSE(Table()->SetDidResponse(0x9999, "00"));
}

TEST_F(DidTableTest, OneRowArchives) {
  Read(0xF190);
  CECU_Sim_DID_Use* t = Table()->Table();
  std::map<std::string, DidRecord> records;
  t->GetRecords(records);
  const std::string key = records.begin()->first;
  std::string xml;
  ASSERT_TRUE(t->ExportRecordXml(key, &xml));
  EXPECT_EQ(0u, xml.find("<pobj_CECU_Sim_0x22_DID_table class_id=\"0\" tracking_level=\"1\" "
                         "version=\"0\" object_id=\"_0\">\n\t<clsid>" + key + "</clsid>\n"));
  EXPECT_FALSE(t->ExportRecordXml("no such key", &xml));

  // The exported text is taken back whatever its root is called; the copy
  // gets a key of its own.
  EXPECT_TRUE(t->AddRecordXml(xml));
  records.clear();
  EXPECT_EQ(3, t->GetRecords(records));

  // An inner element with a wrong name is refused and the row stays.
  const std::string bad = Replace(xml, "ecu_did_resp>", "ecu_did_rsp>");
  EXPECT_FALSE(t->UpdateRecordXml(key, bad));
  DidRecord stored;
  std::memset(&stored, 0, sizeof(stored));
  ASSERT_EQ(1, t->GetRecord(key, &stored));
  EXPECT_NE(0u, std::strlen(stored.ecu_did_resp));
  EXPECT_FALSE(t->UpdateRecordXml(key, Replace(xml, "</ecu_did_req>", "</ecu_did_req_and_a_longer_name>")));
  EXPECT_TRUE(t->UpdateRecordXml(key, Replace(xml, ">None<", ">Changed<")));
  std::memset(&stored, 0, sizeof(stored));
  t->GetRecord(key, &stored);
  EXPECT_STREQ("Changed", stored.ecu_did_notes);

  EXPECT_EQ(1, t->DeleteRecord(key));
  EXPECT_EQ(0, t->DeleteRecord(key));
  EXPECT_EQ(0, t->GetRecord(key, &stored));
  EXPECT_EQ(0, t->AddRecord(nullptr));
  EXPECT_EQ(0, t->UpdateRecord(key, nullptr));

  std::map<std::string, std::string> columns = {{"x", "y"}};
  EXPECT_EQ(7, t->GetColumns(columns));
  const std::map<std::string, std::string> expected = {
      {"00001_clsid", "varchar(128)"},        {"00002_ecu_did_req", "varchar(32)"},
      {"00003_ecu_did_resp", "varchar(512)"}, {"00004_ecu_did_name", "varchar(512)"},
      {"00005_ecu_did_unit", "varchar(128)"}, {"00006_ecu_did_fomula", "varchar(512)"},
      {"00007_ecu_did_notes", "varchar(512)"}};
  EXPECT_EQ(expected, columns);
}

TEST_F(DidTableTest, DamagedFilesNeverEndTheProcessAndAreKept) {
  const std::string good = TableFile({{"k1", "F190", "AABB"}, {"k2", "0101", "CC"}});
  const std::string cases[] = {
      "",
      "not xml at all",
      good.substr(0, good.size() / 2),
      Replace(good, "<count>2</count>", "<count>4000000000</count>"),
      Replace(good, "<count>2</count>", "<count>-1</count>"),
      Replace(good, "ecu_did_req>", "ecu_did_rq>"),
      Replace(good, "class_id=\"3\"", "class_id=\"99\""),
      Replace(good, "tracking_level=\"1\"", "tracking_level=\"7\""),
      Replace(good, "version=\"0\" object_id", "version=\"250\" object_id"),
      Replace(good, "object_id=\"_1\"", "object_id=\"_x\""),
      Replace(good, "AABB", "&bogus;"),
      "<a><b></a>",
      // End tags longer than the names expected there.
      Replace(good, "</clsid>", "</clsid_with_a_much_longer_name_than_expected>"),
      Replace(good, "</count>", "</ecu_did_notes_and_then_some_more_characters>"),
      Replace(good, "</m_ECU_Sim_DIDUsr>", "</m_ECU_Sim_DIDUsr_with_a_longer_root_name>"),
  };
  for (const std::string& damaged : cases) {
    Restart();
    std::remove((File() + ".bad").c_str());
    WriteFile(File(), damaged);
    bool found = false;
    Read(0xF190, 0x22, &found);  // must not throw or crash
    // Whatever was lost to the new file is still in the copy.
    if (!damaged.empty() && ReadFile(File()) != damaged) {
      EXPECT_EQ(damaged, ReadFile(File() + ".bad")) << damaged.substr(0, 80);
    }
  }
  // The good file itself is read completely.
  Restart();
  WriteFile(File(), good);
  EXPECT_EQ("\xCC", Read(0x0101));
}

TEST_F(DidTableTest, UnwritableFolderLeavesTheTableInMemory) {
  setenv("TIDELINK_HOST_DIR", "/nonexistent/tidelink-test", 1);
  EXPECT_EQ(kVin, Read(0xF190));
  EXPECT_EQ(-1, Table()->Table()->Save());
}

// A damaged table whose ".bad" copy cannot be made stays untouched: the
// defaults serve from memory, nothing is saved over the file, and a row
// added meanwhile is refused rather than written over it.
TEST_F(DidTableTest, DamagedTableThatCannotBeKeptIsNeverWritten) {
  const std::string damaged = TableFile({{"k1", "0101", "AABB"}}).substr(0, 300);
  struct Row {
    const char* name;
    std::function<void()> blockBad;
  };
  const Row rows[] = {
      {"folder in the place of .bad",
       [&] { ASSERT_EQ(0, ::mkdir((File() + ".bad").c_str(), 0755)); }},
      {"full disk",
       [&] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    testsupport::TempDir::RemoveTree(File() + ".bad");
    WriteFile(File(), damaged);
    row.blockBad();
    {
      std::unique_ptr<fwtest::FileSizeLimit> full;
      if (std::string(row.name) == "full disk") full.reset(new fwtest::FileSizeLimit(100));
      EXPECT_EQ(kVin, Read(0xF190));  // the defaults, from memory
    }
    EXPECT_EQ(damaged, ReadFile(File()));
    DidRecord record;
    std::memset(&record, 0, sizeof(record));
    std::strcpy(record.ecu_did_req, "0202");
    std::strcpy(record.ecu_did_resp, "01");
    uint8_t data[4128] = {0};
    std::memcpy(data, &record, sizeof(record));
    bool saveFailed = false;
    EXPECT_FALSE(Table()->WriteMsg(0x22, 0, 1, sizeof(record), data, &saveFailed));
    EXPECT_TRUE(saveFailed);
    EXPECT_EQ(damaged, ReadFile(File()));
    EXPECT_FALSE(fwtest::HasTemporary(dir_.path()));
  }
}

// A table over the size bound (the DidTableMaxSize setting) is refused like
// a damaged one, kept whole as ".bad", and the defaults replace it.
TEST_F(DidTableTest, OversizedTableIsRefusedAndKept) {
  SetMaxTableSize(0x1000);
  std::vector<std::array<std::string, 3>> rows;
  for (int i = 0; i < 40; ++i) rows.push_back({"k" + std::to_string(i), "0101", "AABB"});
  const std::string big = TableFile(rows);
  ASSERT_GT(big.size(), 4096u);
  WriteFile(File(), big);
  EXPECT_EQ(kVin, Read(0xF190));
  EXPECT_EQ("", Read(0x0101));
  EXPECT_EQ(big, ReadFile(File() + ".bad"));
  EXPECT_NE(big, ReadFile(File()));
}

// The table in the host folder as a link planted by another user: never
// written through.
TEST_F(DidTableTest, PlantedLinkIsNotWrittenThrough) {
  ASSERT_TRUE(fwtest::IsRoot());
  const std::string victim = dir_.file("victim");
  WriteFile(victim, "private");
  ASSERT_EQ(0, ::symlink(victim.c_str(), File().c_str()));
  ASSERT_EQ(0, ::lchown(File().c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
  EXPECT_EQ(kVin, Read(0xF190));
  EXPECT_EQ("private", ReadFile(victim));
}

// A root-only table never reaches another user through the table's load
// and save: a link of another user to it is not read, and a table read
// from a 0600 file is saved with no more permissions when the folder's
// owner removed the file meanwhile.
TEST_F(DidTableTest, RootOnlyTableIsNeverCopiedOut) {
  ASSERT_TRUE(fwtest::IsRoot());
  const std::string secretRow = TableFile({{"k1", "0101", "5EC2E7"}});
  struct Row {
    const char* name;
    bool viaLink;      // the name is another user's link to a root-only table
    bool servedFirst;  // the row is served after the load
  };
  const Row rows[] = {
      {"another user's link to a root-only table: not read", true, false},
      {"root's own 0600 table removed before the save: saved 0600", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Restart();
    TempDir::RemoveTree(File());
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    ASSERT_EQ(0, ::chown(dir_.path().c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
    TempDir privateDir;
    const std::string secret = privateDir.file("secret.xml");
    if (row.viaLink) {
      WriteFile(secret, secretRow);
      ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
      ASSERT_EQ(0, ::symlink(secret.c_str(), File().c_str()));
      ASSERT_EQ(0, ::lchown(File().c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
    } else {
      WriteFile(File(), secretRow);
      ASSERT_EQ(0, ::chmod(File().c_str(), 0600));
    }
    bool found = false;
    const std::string served = Read(0x0101, 0x22, &found);
    EXPECT_EQ(row.servedFirst, found);
    // The folder's owner clears the name; root saves the table (a row added).
    const std::string name = File();
    ASSERT_TRUE(fwtest::RunAsOtherUser([&] { return ::unlink(name.c_str()) == 0; }));
    DidRecord record;
    std::memset(&record, 0, sizeof(record));
    std::strcpy(record.ecu_did_req, "0202");
    std::strcpy(record.ecu_did_resp, "AA");
    uint8_t data[4128] = {0};
    std::memcpy(data, &record, sizeof(record));
    // A table that could not be read is protected: the row is not added and
    // the file not saved over.
    EXPECT_EQ(!row.viaLink, Table()->WriteMsg(0x22, 0, 1, sizeof(record), data));
    if (!row.viaLink) {
      EXPECT_NE(std::string::npos, ReadFile(File()).find("<ecu_did_resp>AA</ecu_did_resp>")) << "not saved";
    }
    // Whatever root saved in the folder, the other user reads none of it.
    for (const std::string& n : fwtest::Names(dir_.path())) {
      const std::string f = dir_.file(n);
      if (ReadFile(f).find("5EC2E7") == std::string::npos) continue;
      EXPECT_FALSE(fwtest::RunAsOtherUser([&] { return ::open(f.c_str(), O_RDONLY) >= 0; }))
          << n << " holds the root-only row and the other user can read it";
    }
    if (row.viaLink) {
      EXPECT_EQ(secretRow, ReadFile(secret));
    }
    ASSERT_EQ(0, ::chown(dir_.path().c_str(), 0, 0));
  }
}

// A row through the channel's write (RxStatus 1): a whole DidRecord.
bool AddRow(SimDidTable* table, const std::string& req, const std::string& resp, bool* saveFailed = nullptr,
            std::string* why = nullptr) {
  DidRecord record;
  std::memset(&record, 0, sizeof(record));
  std::strncpy(record.ecu_did_req, req.c_str(), sizeof(record.ecu_did_req) - 1);
  std::strncpy(record.ecu_did_resp, resp.c_str(), sizeof(record.ecu_did_resp) - 1);
  std::strcpy(record.ecu_did_name, "row");
  return table->WriteMsg(0x22, 0, 1, sizeof(record), reinterpret_cast<const uint8_t*>(&record), saveFailed,
                         why);
}

// How many rows of the file have the request text req.
size_t RowsWith(const std::string& file, const std::string& req) {
  size_t n = 0;
  const std::string tag = "<ecu_did_req>" + req + "</ecu_did_req>";
  for (size_t at = file.find(tag); at != std::string::npos; at = file.find(tag, at + 1)) ++n;
  return n;
}

// Two owners of the table on one folder (two host programs): A loads, B
// loads, A adds, B adds: both rows are on disk, and each sees the other's
// row at its next read.
TEST_F(DidTableTest, TwoOwnersOnOneFolderLoseNoRow) {
  EXPECT_EQ(kVin, Read(0xF190));  // A loads (and saves the defaults)
  CECU_Sim_DID_Use other;         // B loads
  other.DisableSaveOnDestroy();
  ASSERT_EQ(2u, other.Root().ECU_Sim_DID.size());
  EXPECT_TRUE(AddRow(Table(), "6001", "A1"));
  std::string why;
  CECU_Sim_0x22_DID_table row;
  row.clsid = "b-row";
  row.ecu_did_req = "6002";
  row.ecu_did_resp = "B2";
  ASSERT_TRUE(other.UpdateFile(other.FilePath(),
                               [&](CECU_Sim_DIDUsr& table, std::string*) {
                                 table.ECU_Sim_DID[row.clsid] = row;
                                 return true;
                               },
                               &why))
      << why;
  const std::string file = ReadFile(File());
  EXPECT_EQ(1u, RowsWith(file, "6001"));
  EXPECT_EQ(1u, RowsWith(file, "6002"));
  EXPECT_EQ(1u, RowsWith(file, "F190"));
  EXPECT_EQ("\xB2", Read(0x6002)) << "A does not see B's row";
  EXPECT_EQ(4u, other.Root().ECU_Sim_DID.size()) << "B does not hold the table it saved";
}

// Two processes add rows at the same time: every row reaches the file.
TEST_F(DidTableTest, TwoProcessesAddingAtOnceLoseNoRow) {
  constexpr int kRows = 40;
  EXPECT_EQ(kVin, Read(0xF190));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool all = true;
    for (int i = 0; i < kRows; ++i) {
      std::string reason;
      if (!AddRow(Table(), "7" + std::to_string(100 + i), "01", nullptr, &reason)) {
        std::fprintf(stderr, "the other process's add failed: %s\n", reason.c_str());
        all = false;
      }
    }
    ::_exit(all ? 0 : 1);
  }
  int added = 0;
  std::string why;
  for (int i = 0; i < kRows; ++i) added += AddRow(Table(), "8" + std::to_string(100 + i), "02", nullptr, &why) ? 1 : 0;
  int status = 0;
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process's adds failed";
  EXPECT_EQ(kRows, added) << why;
  const std::string file = ReadFile(File());
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(1u, RowsWith(file, "7" + std::to_string(100 + i))) << "row 7" << 100 + i << " lost";
    EXPECT_EQ(1u, RowsWith(file, "8" + std::to_string(100 + i))) << "row 8" << 100 + i << " lost";
  }
}

// The file rewritten by hand after the load: the next add keeps the rows
// written by hand; a file left unparsable refuses the add, unwritten.
TEST_F(DidTableTest, FileRewrittenAfterTheLoadKeepsItsRowsOnAnAdd) {
  EXPECT_EQ(kVin, Read(0xF190));
  WriteFile(File(), TableFile({{"hand", "7777", "77"}}));
  EXPECT_TRUE(AddRow(Table(), "0101", "AA"));
  std::string file = ReadFile(File());
  EXPECT_EQ(1u, RowsWith(file, "7777")) << "the row written by hand was lost";
  EXPECT_EQ(1u, RowsWith(file, "0101"));
  EXPECT_EQ("\x77", Read(0x7777));
  const std::string broken = "<m_ECU_Sim_DIDUsr>half an edit";
  WriteFile(File(), broken);
  bool saveFailed = false;
  std::string why;
  EXPECT_FALSE(AddRow(Table(), "0202", "BB", &saveFailed, &why));
  EXPECT_TRUE(saveFailed);
  EXPECT_NE(std::string::npos, why.find("does not parse")) << why;
  EXPECT_EQ(broken, ReadFile(File()));
  EXPECT_EQ("\xAA", Read(0x0101)) << "the rows read before went";
}

// Adds up to the size bound: the one that would pass it is refused with a
// reason naming the bound, the file untouched; a fresh load reads the file
// whole (nothing goes to ".bad").
TEST_F(DidTableTest, AddsStopAtTheSizeBound) {
  SetMaxTableSize(8000);
  EXPECT_EQ(kVin, Read(0xF190));
  int added = 0;
  bool saveFailed = false;
  std::string why;
  std::string before;
  for (int i = 0; i < 40; ++i) {
    before = ReadFile(File());
    if (!AddRow(Table(), "9" + std::to_string(100 + i), "0102030405", &saveFailed, &why)) break;
    ++added;
  }
  EXPECT_GT(added, 5);
  EXPECT_LT(added, 40) << "no add was refused";
  EXPECT_TRUE(saveFailed);
  EXPECT_NE(std::string::npos, why.find("DidTableMaxSize (8000 bytes)")) << why;
  EXPECT_EQ(before, ReadFile(File())) << "the refused add changed the file";
  EXPECT_LE(ReadFile(File()).size(), 8000u);
  Restart();
  EXPECT_EQ(kVin, Read(0xF190));
  EXPECT_EQ("\x01\x02\x03\x04\x05", Read(0x9100));
  const std::string last = "9" + std::to_string(100 + added - 1);
  EXPECT_EQ("\x01\x02\x03\x04\x05", Read(uint32_t(std::stoul(last, nullptr, 16)))) << last;
  EXPECT_NE(0, ::access((File() + ".bad").c_str(), F_OK)) << "the next load refused the file";
}

TEST(DidHex, DecodingIsStrict) {
  std::string out;
  EXPECT_TRUE(ecusim::DecodeHex("0aF1", out));
  EXPECT_EQ("\x0A\xF1", out);
  EXPECT_FALSE(ecusim::DecodeHex("ABC", out));
  EXPECT_FALSE(ecusim::DecodeHex("0G", out));
  EXPECT_FALSE(ecusim::DecodeHex(" 1", out));
  const uint8_t bytes[] = {0x00, 0x9F, 0xA0};
  EXPECT_EQ("009FA0", ecusim::EncodeHex(bytes, 3));
}

}  // namespace
