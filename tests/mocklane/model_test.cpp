// The ECU data file model: loading Ecu_Sim_data.json into rows and CAN
// settings, adding, updating and deleting entries, saving (temporary file
// and rename, never over a good file after a failed load), bad files, and
// the text conversions of the simulator tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "../support/FileWriterSupport.h"
#include "../support/TestSupport.h"
#include "mocklane/EcuSimData.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// A file as users keep it: settings, three entries, and a member the tool
// does not know (with a number).
const char kGoodFile[] = R"({
  "Vendor": {"name": "bench", "rev": 3},
  "ECU_Config": [ { "send_id": "2024", "recive_id": "2016", "baud": "500000" } ],
  "ECU_UDS_ISO_14229": [
    { "SID": "22", "DID": "F190", "data_type": "text", "value": "ABC", "PDU": "None", "title": "VIN", "data_encryption": "0" },
    { "SID": "22", "DID": "F18C", "data_type": "hex", "value": "1A2B", "PDU": "p", "title": "Serial", "data_encryption": "0" },
    { "SID": "2E", "DID": "F190", "data_type": "text", "value": "x y", "PDU": "", "title": "Write", "data_encryption": "0" }
  ]
})";

// Gathers the row texts in the map's key order and drops the keys; the first load test shows that
// this order is the order of the file.
std::vector<std::string> Texts(const EcuRowMap& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.second);
  return out;
}

// Each test gets a fresh scratch folder, model and set of containers, with path_ naming
// Ecu_Sim_data.json inside that folder.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.file("Ecu_Sim_data.json"); }
  // Ignores what LoadJson returns and passes entries_, so the entry map is filled as well; tests
  // judge the outcome by HasData, LastError and the containers.
  void Load(const std::string& path) { model_.LoadJson(config_, rows_, headers_, path, &entries_); }

  testsupport::TempDir dir_;
  std::string path_;
  CECU_Sim_JsonData model_;
  EcuConfig config_;
  EcuRowMap rows_;
  EcuHeaderMap headers_;
  EcuEntryMap entries_;
};

TEST_F(ModelTest, LoadGivesSettingsRowsInFileOrderAndHeaders) {
  WriteFile(path_, kGoodFile);
  Load(path_);
  EXPECT_TRUE(model_.HasData());
  // send_id "2024" is read as decimal 2024, which is written as hexadecimal 7E8; likewise 2016
  // gives 7E0. The baud stays the text it was.
  EXPECT_EQ("7E8", config_.TxId);
  EXPECT_EQ("7E0", config_.RxId);
  EXPECT_EQ("500000", config_.Baud);
  // A row is SID with "0x" before it, then DID, data_type, value, PDU and title, joined by ';'. An
  // empty PDU leaves ";;". Neither data_encryption nor the unknown Vendor member appears.
  EXPECT_EQ((std::vector<std::string>{"0x22;F190;text;ABC;None;VIN", "0x22;F18C;hex;1A2B;p;Serial",
                                      "0x2E;F190;text;x y;;Write"}),
            Texts(rows_));
  // Six headers are expected; the failure tests show this count whatever the file holds.
  ASSERT_EQ(6u, headers_.size());
  EXPECT_EQ("SID", headers_[0]);
  EXPECT_EQ("DATA TYPE", headers_[2]);
  EXPECT_EQ("Title", headers_[5]);
  // The first key starts with "0001_" and is 41 characters long (5 + 36).
  EXPECT_EQ(0u, rows_.begin()->first.find("0001_"));
  EXPECT_EQ(5u + 36u, rows_.begin()->first.size());

  // A refresh gives new keys in the same order.
  const std::string firstKey = rows_.begin()->first;
  // FillRows rebuilds the rows from the model without a reload: the keys change but the texts and
  // their order do not.
  model_.FillRows(rows_, headers_, &entries_);
  EXPECT_NE(firstKey, rows_.begin()->first);
  EXPECT_EQ("0x22;F190;text;ABC;None;VIN", rows_.begin()->second);
}

// Each case writes settings only, so the checks also show that a file without a table loads with
// no rows. The hex text has no padding: "0" stays "0", and 536870911 is written 1FFFFFFF.
TEST_F(ModelTest, IdentifiersOfTheSettingsAreReadAsDecimal) {
  struct Case {
    const char* sendId;
    const char* txText;
  } cases[] = {{"\"2024\"", "7E8"}, {"\"0\"", "0"}, {"\"536870911\"", "1FFFFFFF"}};
  for (const Case& c : cases) {
    WriteFile(path_, std::string(R"({"ECU_Config":[{"send_id":)") + c.sendId +
                         R"(,"recive_id":"1","baud":"115200"}]})");
    Load(path_);
    EXPECT_EQ(c.txText, config_.TxId) << c.sendId;
    EXPECT_EQ("1", config_.RxId);
    EXPECT_EQ("115200", config_.Baud);
    EXPECT_TRUE(rows_.empty());
  }
}

// content nullptr means no file is written, so the load meets a missing path. error is the prefix
// LastError must start with.
TEST_F(ModelTest, BadFilesLoadNothingAndNeverThrow) {
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    size_t rows;
    bool hasData;
    const char* error;
  } cases[] = {
      {"missing", nullptr, 0, false, "Error parsing JSON file '"},
      {"not json", "this is not json", 0, false, "Error parsing JSON file '"},
      {"cut short", R"({"ECU_UDS_ISO_14229":[{"SID":"22")", 0, false, "Error parsing JSON file '"},
      {"empty", "", 0, false, "Error parsing JSON file '"},
      // A member missing in the second entry: the file is refused whole.
      {"entry without value",
       R"({"ECU_UDS_ISO_14229":[{"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":""},
                                {"SID":"22","DID":"F191","data_type":"text","PDU":"","title":""},
                                {"SID":"22","DID":"F192","data_type":"text","value":"C","PDU":"","title":""}]})",
       0, false, "The file '"},
      // Incomplete settings: refused too, the table after them not loaded.
      {"settings without baud",
       R"({"ECU_Config":[{"send_id":"1","recive_id":"2"}],
           "ECU_UDS_ISO_14229":[{"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":""}]})",
       0, false, "The file '"},
      {"table is a text", R"({"ECU_UDS_ISO_14229":""})", 0, true, ""},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.file(std::string(c.name) + ".json");
    if (c.content != nullptr) WriteFile(path, c.content);
    // TxId starts as "stale" so the last check shows that LoadJson clears the settings even when
    // it refuses the file.
    EcuConfig config;
    config.TxId = "stale";
    ASSERT_NO_THROW(model_.LoadJson(config, rows_, headers_, path, &entries_)) << c.name;
    EXPECT_EQ(c.rows, rows_.size()) << c.name;
    EXPECT_EQ(c.rows, entries_.size()) << c.name;
    // The headers are refilled to six on every outcome, failures included.
    EXPECT_EQ(6u, headers_.size()) << c.name;
    EXPECT_EQ(c.hasData, model_.HasData()) << c.name;
    // find(...) == 0 means the message begins with the prefix. For the empty prefix of "table is a
    // text", find returns 0 for any message.
    EXPECT_EQ(0u, model_.LastError().find(c.error)) << c.name << ": " << model_.LastError();
    // Only cases with a prefix must name the file's path in the message.
    if (*c.error != '\0') {
      EXPECT_NE(std::string::npos, model_.LastError().find(path)) << c.name;
    }
    EXPECT_EQ("", config.TxId) << c.name;
  }
  // The refusal names the entry and the member it lacks.
  const std::string path = dir_.file("entry without value.json");
  model_.LoadJson(config_, rows_, headers_, path, &entries_);
  EXPECT_NE(std::string::npos, model_.LastError().find("entry 2 of \"ECU_UDS_ISO_14229\" has no \"value\""))
      << model_.LastError();
  // For each other required member, the second entry's key is renamed to "other" while its value
  // is kept, so only that member is missing.
  for (const char* member : {"SID", "DID", "PDU", "title", "data_type"}) {
    std::string entry = R"({"SID":"22","DID":"F191","data_type":"text","value":"B","PDU":"","title":""})";
    const std::string quoted = std::string("\"") + member + "\":";
    // at is where the quoted key starts; replace swaps just the name and its colon.
    const size_t at = entry.find(quoted);
    entry.replace(at, quoted.size(), "\"other\":");
    WriteFile(path, R"({"ECU_UDS_ISO_14229":[{"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":""},)" +
                        entry + "]}");
    EXPECT_FALSE(model_.LoadJson(config_, rows_, headers_, path, &entries_)) << member;
    EXPECT_TRUE(rows_.empty()) << member;
    EXPECT_NE(std::string::npos, model_.LastError().find(std::string("has no \"") + member + "\"")) << model_.LastError();
  }
}

// One entry per SID and DID, one value per member: a file with two entries
// that reach the adapter as one (the same numbers, whatever their texts),
// or an object naming a member twice, is refused at load with both named,
// and the file loaded before stays. Update and Delete find the entry the
// row shows, whatever form its identifiers are written in.
TEST_F(ModelTest, DuplicateEntriesAndMembersAreRefusedWithBothNamed) {
  // entry1 is reused by the first two cases and the fourth, so the same entry meets itself under
  // different spellings.
  const std::string entry1 = R"({"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":"one"})";
  struct Case {
    const char* name;
    std::string content;
    const char* fault;
  } cases[] = {
      {"same entry twice",
       R"({"ECU_UDS_ISO_14229":[)" + entry1 +
           R"(,{"SID":"2E","DID":"F190","data_type":"text","value":"B","PDU":"","title":""},)" + entry1 + "]}",
       "entries 1 and 3 of \"ECU_UDS_ISO_14229\" both have SID 22 and DID F190 (one entry per SID and DID)"},
      {"one entry in two forms",
       R"({"ECU_UDS_ISO_14229":[)" + entry1 +
           R"(,{"SID":"022","DID":"f190","data_type":"text","value":"B","PDU":"","title":"two"}]})",
       "entries 1 and 2 of \"ECU_UDS_ISO_14229\" both have SID 22 and DID F190 (one entry per SID and DID)"},
      {"member twice in an entry",
       R"({"ECU_UDS_ISO_14229":[{"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":"t","value":"B"}]})",
       "members 4 and 7 of entry 1 of \"ECU_UDS_ISO_14229\" are both named \"value\""},
      {"table twice",
       R"({"ECU_UDS_ISO_14229":[)" + entry1 + R"(],"ECU_UDS_ISO_14229":[]})",
       "members 1 and 2 of the top level are both named \"ECU_UDS_ISO_14229\""},
      {"member twice in the settings",
       R"({"ECU_Config":[{"send_id":"1","recive_id":"2","baud":"500000","baud":"250000"}]})",
       "members 3 and 4 of element 1 of \"ECU_Config\" are both named \"baud\""},
      {"member twice deeper",
       R"({"Vendor":{"list":[{"a":1,"a":2}]}})",
       "members 1 and 2 of element 1 of \"list\" of \"Vendor\" are both named \"a\""},
  };
  // A good file is loaded first so each refusal can be shown to leave it in place through Path().
  WriteFile(path_, kGoodFile);
  Load(path_);
  ASSERT_TRUE(model_.HasData());
  for (const Case& c : cases) {
    const std::string path = dir_.file(std::string(c.name) + ".json");
    WriteFile(path, c.content);
    EXPECT_FALSE(model_.LoadJson(config_, rows_, headers_, path, &entries_)) << c.name;
    EXPECT_TRUE(rows_.empty()) << c.name;
    // The exact message pins down the numbering. Entries, members and elements count from 1. A
    // nested place is named from the innermost outward ("element 1 of \"list\" of \"Vendor\"").
    // "022"/"f190" is reported in the form SID 22, DID F190.
    EXPECT_EQ("The file '" + path + "' is not an ECU data file: " + c.fault + "; it was not loaded.",
              model_.LastError())
        << c.name;
    EXPECT_EQ(path_, model_.Path()) << c.name;  // the good file stays loaded
  }

  // Identifiers written in another form: the entry is still the one found.
  WriteFile(path_, R"({"ECU_UDS_ISO_14229":[{"SID":"022","DID":"f190","data_type":"text","value":"A","PDU":"","title":"one"},
                                            {"SID":"2E","DID":"F190","data_type":"text","value":"B","PDU":"","title":"two"}]})");
  // "022" and "f190" name the same numbers as 22 and F190, so this file loads; the lookups below
  // pass the plain forms.
  Load(path_);
  ASSERT_EQ(2u, rows_.size());
  EXPECT_TRUE(model_.FindEntry("22", "F190"));
  // The arguments run type, value, title, PDU, while a row lists the PDU before the title: "C",
  // "three", "p" shows as "C;p;three".
  ASSERT_TRUE(model_.UpdateEntry("22", "F190", "text", "C", "three", "p"));
  ASSERT_TRUE(model_.SaveJson());
  Load(path_);
  // After the update and the save, the entry keeps its written forms "022" and "f190"; only the
  // fields passed in change.
  EXPECT_EQ((std::vector<std::string>{"0x022;f190;text;C;p;three", "0x2E;F190;text;B;;two"}), Texts(rows_));
  ASSERT_TRUE(model_.DeleteEntry("22", "F190"));
  ASSERT_TRUE(model_.SaveJson());
  Load(path_);
  EXPECT_EQ((std::vector<std::string>{"0x2E;F190;text;B;;two"}), Texts(rows_));
}

// With nothing loaded, every edit is refused and FillRows leaves the rows empty.
TEST_F(ModelTest, EditingBeforeAnyLoadChangesNothingAndSavesNothing) {
  uint8_t hexOk = 7;
  EXPECT_NO_THROW({
    EXPECT_FALSE(model_.FindEntry("22", "F190"));
    EXPECT_FALSE(model_.AddEntry(hexOk, "22", "F190", "text", "A", "t", "p"));
    EXPECT_FALSE(model_.UpdateEntry("22", "F190", "text", "A", "t", "p"));
    EXPECT_FALSE(model_.DeleteEntry("22", "F190"));
    model_.FillRows(rows_, headers_, &entries_);
    EXPECT_FALSE(model_.SaveJson());
  });
  // The refused AddEntry leaves hexOk untouched (still 7).
  EXPECT_EQ(7, hexOk);
  EXPECT_TRUE(rows_.empty());
  EXPECT_FALSE(model_.LastError().empty());
  // No file and no temporary file was created in the scratch folder.
  EXPECT_TRUE(boost::filesystem::is_empty(dir_.path()));
}

TEST_F(ModelTest, AddUpdateDeleteAndSaveRoundTrip) {
  WriteFile(path_, kGoodFile);
  Load(path_);
  uint8_t hexOk = 1;
  // Duplicates, hexadecimal values and the "0x" form of a SID.
  EXPECT_FALSE(model_.AddEntry(hexOk, "22", "F190", "text", "dup", "t", "p"));
  EXPECT_TRUE(model_.FindEntry("22", "F190"));
  // The "0x" form used in rows is not accepted as a SID for lookup.
  EXPECT_FALSE(model_.FindEntry("0x22", "F190"));
  // "1G" is not hexadecimal text, so a "hex" entry is refused and hexOk is set to 0.
  EXPECT_FALSE(model_.AddEntry(hexOk, "31", "0101", "hex", "1G", "t", "p"));
  EXPECT_EQ(0, hexOk);
  // "0x1F" goes to DID 0101 and "1f" to DID 0102; both are valid hex. hexOk is reset to 0 before
  // each call to show that AddEntry sets it to 1.
  for (const char* v : {"0x1F", "1f"}) {
    hexOk = 0;
    EXPECT_TRUE(model_.AddEntry(hexOk, std::string("31"), std::string(v) == "1f" ? "0102" : "0101", "hex", v,
                                "Routine", "PDU1")) << v;
    EXPECT_EQ(1, hexOk) << v;
  }
  // Identifiers of another form are refused, never added.
  EXPECT_FALSE(model_.AddEntry(hexOk, "0x22", "F190", "text", "v", "t", "p"));
  // A DID of "10000" is refused, while four-digit DIDs such as 0101 and F190 are taken.
  EXPECT_FALSE(model_.AddEntry(hexOk, "22", "10000", "text", "v", "t", "p"));
  // A ';' inside the value and the title is accepted even though rows use ';' as separator.
  EXPECT_TRUE(model_.AddEntry(hexOk, "23", "F190", "text", "semi;colon", "Title;1", "None"));
  EXPECT_TRUE(model_.UpdateEntry("22", "F18C", "text", "new value", "New title", "P2"));
  EXPECT_FALSE(model_.UpdateEntry("22", "FFFF", "text", "x", "t", "p"));
  EXPECT_TRUE(model_.DeleteEntry("2E", "F190"));
  // The second delete finds nothing, so it returns false.
  EXPECT_FALSE(model_.DeleteEntry("2E", "F190"));
  ASSERT_TRUE(model_.SaveJson()) << model_.LastError();

  // The saved file keeps each value's JSON kind: send_id is still the string "2024", not 7E8, and
  // the unknown Vendor.rev stays the number 3. Each member is written as "name": value.
  const std::string saved = ReadFile(path_);
  // Every value is written as the kind it was read; the unknown member stays.
  EXPECT_NE(std::string::npos, saved.find("\"send_id\": \"2024\"")) << saved;
  EXPECT_NE(std::string::npos, saved.find("\"rev\": 3\n")) << saved;
  // The new entry's members in their order.
  const size_t at = saved.find("\"DID\": \"0101\"");
  ASSERT_NE(std::string::npos, at) << saved;
  const char* order[] = {"\"PDU\": \"PDU1\"", "\"title\": \"Routine\"", "\"data_type\": \"hex\"",
                         "\"value\": \"0x1F\"", "\"data_encryption\": \"0\""};
  size_t last = at;
  for (const char* m : order) {
    const size_t p = saved.find(m, last);
    EXPECT_NE(std::string::npos, p) << m;
    EXPECT_LT(p, saved.find('}', at)) << m;
    last = p;
  }
  // The saved text ends with a newline.
  EXPECT_EQ('\n', saved.back());

  // A separate model reloads the file. The deleted 2E entry is gone and the new entries follow the
  // file's own, in the order they were added.
  CECU_Sim_JsonData again;
  EcuConfig config;
  EcuRowMap rows;
  EcuHeaderMap headers;
  EcuEntryMap entries;
  again.LoadJson(config, rows, headers, path_, &entries);
  EXPECT_EQ((std::vector<std::string>{"0x22;F190;text;ABC;None;VIN", "0x22;F18C;text;new value;P2;New title",
                                      "0x31;0101;hex;0x1F;PDU1;Routine", "0x31;0102;hex;1f;PDU1;Routine",
                                      "0x23;F190;text;semi;colon;None;Title;1"}),
            Texts(rows));
  // The fields keep a ';' inside a value intact.
  const EcuEntry& last_entry = entries.rbegin()->second;
  EXPECT_EQ("semi;colon", last_entry.Value);
  EXPECT_EQ("Title;1", last_entry.Title);
  EXPECT_EQ("7E8", config.TxId);
}

TEST_F(ModelTest, EmptiedTableStaysAnArrayAndGrowsAgain) {
  WriteFile(path_, R"({"ECU_UDS_ISO_14229":[{"SID":"22","DID":"F190","data_type":"text","value":"A","PDU":"","title":""}]})");
  Load(path_);
  ASSERT_TRUE(model_.DeleteEntry("22", "F190"));
  ASSERT_TRUE(model_.SaveJson());
  // Deleting the only entry saves an empty array, not a missing member.
  EXPECT_NE(std::string::npos, ReadFile(path_).find("\"ECU_UDS_ISO_14229\": []")) << ReadFile(path_);
  Load(path_);
  EXPECT_TRUE(rows_.empty());
  uint8_t hexOk = 1;
  // An entry can be added to the reloaded empty table; FillRows shows it without a reload.
  ASSERT_TRUE(model_.AddEntry(hexOk, "22", "F191", "text", "B", "T", "P"));
  model_.FillRows(rows_, headers_, &entries_);
  EXPECT_EQ((std::vector<std::string>{"0x22;F191;text;B;P;T"}), Texts(rows_));
  // A file without a table gets one on the first add.
  WriteFile(path_, R"({"ECU_Config":[{"send_id":"1","recive_id":"2","baud":"500000"}]})");
  Load(path_);
  // This file has settings but no table; the first add creates one.
  ASSERT_TRUE(model_.AddEntry(hexOk, "10", "01", "text", "v", "t", "p"));
  model_.FillRows(rows_, headers_, &entries_);
  EXPECT_EQ(1u, rows_.size());
}

TEST_F(ModelTest, ARefusedLoadKeepsWhatIsLoaded) {
  WriteFile(path_, kGoodFile);
  Load(path_);
  ASSERT_TRUE(model_.HasData());
  // Missing, too deep (100,000 nested arrays), a top-level array, a table
  // that is no array of objects: each refused, the good data stays.
  WriteFile(dir_.file("deep.json"), std::string(100000, '[') + std::string(100000, ']'));
  WriteFile(dir_.file("array.json"), "[1,2,3]");
  WriteFile(dir_.file("table.json"), R"({"ECU_UDS_ISO_14229": {"a": "1"}})");
  WriteFile(dir_.file("values.json"), R"({"ECU_UDS_ISO_14229": ["1", "2"]})");
  const std::pair<const char*, const char*> refused[] = {
      {"missing.json", "Error parsing JSON file '"},
      {"deep.json", "is nested deeper than 64 levels"},
      {"array.json", "its top level is an array, not an object"},
      {"table.json", "\"ECU_UDS_ISO_14229\" is an object, not an array of entries"},
      {"values.json", "entry 1 of \"ECU_UDS_ISO_14229\" is the string \"1\", not an object"},
  };
  for (const auto& r : refused) {
    EcuConfig config;
    EcuRowMap rows;
    EcuHeaderMap headers;
    // LoadJson is called without an entry map; the rows come back empty on every refusal.
    EXPECT_FALSE(model_.LoadJson(config, rows, headers, dir_.file(r.first))) << r.first;
    EXPECT_NE(std::string::npos, model_.LastError().find(r.second)) << r.first << ": " << model_.LastError();
    EXPECT_TRUE(rows.empty()) << r.first;
    // The refusal leaves the model as it was: data present, the same path, and the entry F18C
    // still found.
    EXPECT_TRUE(model_.HasData()) << r.first;
    EXPECT_EQ(path_, model_.Path()) << r.first;
    EXPECT_TRUE(model_.FindEntry("22", "F18C")) << r.first;
  }
  model_.FillRows(rows_, headers_, &entries_);
  EXPECT_EQ(3u, rows_.size());
  // The good file on disk was never rewritten.
  EXPECT_EQ(kGoodFile, ReadFile(path_));
  // A value of 1 MiB and one with '@' stay whole in the model.
  const std::string big(1 << 20, 'v');
  WriteFile(dir_.file("big.json"), R"({"ECU_UDS_ISO_14229": [{"SID":"22","DID":"0001","data_type":"text","value":")" +
                                       big + R"(","PDU":"","title":"t"},{"SID":"22","DID":"0002","data_type":"text",)"
                                       R"("value":"user@example.com","PDU":"","title":"t"}]})");
  EXPECT_TRUE(model_.LoadJson(config_, rows_, headers_, dir_.file("big.json"), &entries_));
  ASSERT_EQ(2u, entries_.size());
  EXPECT_EQ(big, entries_.begin()->second.Value);
  EXPECT_EQ("user@example.com", (++entries_.begin())->second.Value);
}

TEST_F(ModelTest, SaveReplacesTheFileByRenameAndReportsWriteFailures) {
  WriteFile(path_, kGoodFile);
  Load(path_);
  // A reader holding the old file keeps reading the whole old contents.
  const int old = open(path_.c_str(), O_RDONLY);
  ASSERT_GE(old, 0);
  uint8_t hexOk = 1;
  ASSERT_TRUE(model_.AddEntry(hexOk, "19", "02", "text", "v", "t", "p"));
  ASSERT_TRUE(model_.SaveJson());
  // The buffer has room beyond the old size, so a grown file would show as extra bytes after
  // kGoodFile.
  std::string before(sizeof(kGoodFile) + 16, '\0');
  const ssize_t n = pread(old, &before[0], before.size(), 0);
  close(old);
  EXPECT_EQ(std::string(kGoodFile), before.substr(0, size_t(n > 0 ? n : 0)));
  EXPECT_NE(std::string::npos, ReadFile(path_).find("\"DID\": \"02\""));
  std::vector<std::string> names;
  // Only the data file may remain in the folder after a good save.
  for (const auto& e : boost::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ((std::vector<std::string>{"Ecu_Sim_data.json"}), names) << "temporary file left";

  // The folder is gone: the save fails with a reason, nothing throws.
  boost::filesystem::remove_all(dir_.path());
  EXPECT_NO_THROW(EXPECT_FALSE(model_.SaveJson()));
  EXPECT_NE(std::string::npos, model_.LastError().find(path_)) << model_.LastError();
  // The folder is made again so the fixture's scratch path exists after the test.
  boost::filesystem::create_directories(dir_.path());
}

TEST(SimText, HexadecimalTest) {
  // Only a lowercase "0x" prefix is taken: "0X1F" fails, and so do the bare prefix "0x" and the
  // empty text. "1G", a space and a leading 'x' fail too.
  const std::pair<const char*, bool> cases[] = {
      {"0x1F", true}, {"1f", true},  {"ABCDEF0123", true}, {"", false}, {"0x", false},
      {"0X1F", false}, {"1G", false}, {"1 2", false},       {"x1", false}, {"0x1g", false}};
  for (const auto& c : cases) EXPECT_EQ(c.second, mocklane::IsHexText(c.first)) << c.first;
}

// Identifier texts are read as hexadecimal without a prefix. Leading zeros are allowed, and the
// empty text gives 0. "123456789" is 0x123456789; only its low 32 bits remain, 0x23456789 =
// 591751049.
TEST(SimText, IdentifierTexts) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"7E8", 2024}, {"7E0", 2016}, {"1", 1}, {"", 0}, {"123456789", 591751049}, {"FFFFFFFF", 0xFFFFFFFFu},
      {"f190", 0xF190}, {"000000F190", 0xF190}};
  for (const auto& c : cases) {
    uint32_t n = 12345;
    EXPECT_TRUE(mocklane::IdTextToNumber(c.first, n)) << c.first;
    EXPECT_EQ(c.second, n) << c.first;
  }
  // A refused text leaves n at its old 12345: a non-hex digit, the "0x" prefix, a space and a sign
  // are all refused.
  for (const char* bad : {"7G", "0x7E8", "7E 8", "-1"}) {
    uint32_t n = 12345;
    EXPECT_FALSE(mocklane::IdTextToNumber(bad, n)) << bad;
    EXPECT_EQ(12345u, n) << bad;
  }
  // LeadingHex skips a "0x" prefix and stops at the first non-hex character: "2E;x" gives 0x2E,
  // and "zz" gives 0.
  EXPECT_EQ(0x22ul, mocklane::LeadingHex("0x22"));
  EXPECT_EQ(0x7E0ul, mocklane::LeadingHex("0x7E0"));
  EXPECT_EQ(0x2Eul, mocklane::LeadingHex("2E;x"));
  EXPECT_EQ(0ul, mocklane::LeadingHex("zz"));
}

// A simulator is reported only when version starts with "ECU Simulator". In these cases a seed is
// taken only if it comes before version.
TEST(SimText, DeviceInformation) {
  struct Case {
    const char* json;
    bool simulator;
    const char* seed;
  } cases[] = {
      {R"({"seed":"S1","mcu_info":"m","version":"ECU Simulator firmware 1.3.0"})", true, "S1"},
      {R"({"version":"ECU Simulator","seed":"late"})", true, ""},  // the walk stops at version
      {R"({"seed":"S2","version":"SAE J2534 VCI"})", false, "S2"},
      {R"({"seed":"S3","version":"Firmware of the ECU Simulator"})", false, "S3"},
      {R"({"seed":"S4"})", false, "S4"},
      {"not json at all", false, ""},
  };
  for (const Case& c : cases) {
    std::string seed;
    EXPECT_EQ(c.simulator, mocklane::ParseDeviceInfo(c.json, seed)) << c.json;
    EXPECT_EQ(c.seed, seed) << c.json;
  }
}

// "Save Json" reaches the file the user opened: through a link (the link
// stays), on every name of a hard-linked file, in a folder the user cannot
// write; a read-only file is refused with a message and left as it was.
TEST_F(ModelTest, SaveReachesTheOpenedFileWhateverItsPathIs) {
  // The test needs root for chown and for running as another user. Root could write a 0444 file
  // anyway, so the expected refusal comes from the save itself.
  ASSERT_TRUE(fwtest::IsRoot());
  struct Row {
    const char* name;
    // setup writes the file for its row and returns the path the model opens; checked is where the
    // result is looked for.
    std::function<std::string()> setup;  // the path to open
    bool saved;
    std::string checked;  // the file whose content is checked
  };
  const std::string real = dir_.file("real.json");
  const std::string other = dir_.file("other name.json");
  const Row rows[] = {
      {"symbolic link", [&] {
         WriteFile(real, kGoodFile);
         // The model opens the link, and the new entry must reach the real file.
         EXPECT_EQ(0, ::symlink(real.c_str(), dir_.file("link.json").c_str()));
         return dir_.file("link.json");
       }, true, real},
      {"hard link", [&] {
         WriteFile(real, kGoodFile);
         // The model opens real, and the other name must show the change. So this save keeps the
         // same file, and lstat later expects two links.
         EXPECT_EQ(0, ::link(real.c_str(), other.c_str()));
         return real;
       }, true, other},
      {"read-only file", [&] {
         WriteFile(real, kGoodFile);
         ::chmod(real.c_str(), 0444);
         return real;
       }, false, real},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Files left by the previous row are removed first, so each setup starts clean and link() and
    // symlink() find no name already taken.
    for (const char* n : {"real.json", "other name.json", "link.json"}) ::unlink(dir_.file(n).c_str());
    const std::string path = row.setup();
    CECU_Sim_JsonData model;
    EcuConfig config;
    EcuRowMap rows;
    EcuHeaderMap headers;
    EcuEntryMap entries;
    model.LoadJson(config, rows, headers, path, &entries);
    ASSERT_TRUE(model.HasData());
    uint8_t hexOk = 1;
    ASSERT_TRUE(model.AddEntry(hexOk, "19", "02", "text", "v", "t", "p"));
    EXPECT_EQ(row.saved, model.SaveJson()) << model.LastError();
    // A file was changed exactly when the save reported success. A refused save also leaves the
    // file byte for byte as kGoodFile, with "read-only" in the message.
    const bool changed = ReadFile(row.checked).find("\"DID\": \"02\"") != std::string::npos;
    EXPECT_EQ(row.saved, changed);
    if (!row.saved) {
      EXPECT_EQ(kGoodFile, ReadFile(row.checked));
      EXPECT_NE(std::string::npos, model.LastError().find("read-only"));
    }
    struct stat st {};
    // lstat looks at the opened path itself, so a link that was replaced by a plain file would
    // fail the S_ISLNK check.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st));
    if (std::string(row.name) == "symbolic link") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
    if (std::string(row.name) == "hard link") {
      EXPECT_EQ(2u, st.st_nlink);
    }
    // Whatever the outcome, no temporary file is left behind.
    EXPECT_FALSE(fwtest::HasTemporary(dir_.path()));
  }

  // A writable file in a folder the user cannot write (run as that user).
  testsupport::TempDir shared;
  ASSERT_EQ(0, ::chmod(shared.path().c_str(), 0755));
  const std::string folder = shared.file("ro");
  ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
  const std::string file = folder + "/Ecu_Sim_data.json";
  WriteFile(file, kGoodFile);
  ASSERT_EQ(0, ::chown(file.c_str(), fwtest::kOtherUid, fwtest::kOtherGid));
  ASSERT_EQ(0, ::chmod(folder.c_str(), 0555));
  EXPECT_TRUE(fwtest::RunAsOtherUser([&] {
    CECU_Sim_JsonData model;
    EcuConfig config;
    EcuRowMap rows;
    EcuHeaderMap headers;
    EcuEntryMap entries;
    model.LoadJson(config, rows, headers, file, &entries);
    uint8_t hexOk = 1;
    return model.HasData() && model.AddEntry(hexOk, "19", "02", "text", "v", "t", "p") &&
           model.SaveJson();
  }));
  // The other user's save reached the file despite the folder it cannot write.
  EXPECT_NE(std::string::npos, ReadFile(file).find("\"DID\": \"02\""));
}

}  // namespace
