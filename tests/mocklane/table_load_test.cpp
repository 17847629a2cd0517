// The simulator tool's "Load Json" as a user meets it under Xvfb, against
// the emulated adapter in its ECU simulator persona:
//  - a table of 20,000 entries: the window keeps repainting (the progress
//    window records each repaint; the harness times the gaps) while the
//    file is read and shown, and while it is uploaded; Cancel stops the
//    upload and the message says how many entries reached the adapter,
//    which is what the adapter received;
//  - the kinds and identifiers of a data file: a file whose members are of
//    other kinds than the tool writes, are missing, or whose identifiers do
//    not fit their fields, is refused with one message naming the first member at
//    fault, nothing is uploaded and the table loaded before stays; a good
//    file is uploaded with exactly its numbers and saved back with exactly
//    the kinds it was read with (load, save, compare with a hand-written
//    text).
// Screenshots are kept in <build>/test-artifacts.
#include <boost/filesystem.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "SimToolTest.h"

namespace {

using mltest::Entry;
using mltest::FileOf;
using tlemu::Bytes;

const char kProgress[] = "Loading ECU data";
const int kTimeout = 20000;

class TableLoadTest : public mltest::SimToolTest {
 protected:
  TableLoadTest() : SimToolTest(kTimeout) {}

  std::vector<std::pair<uint32_t, Bytes>> Uploads() {
    std::vector<std::pair<uint32_t, Bytes>> out;
    for (const auto& c : model_->VendorCallsOf(tlemu::kCmdSimTableEntry)) out.push_back({c.argument, c.payload});
    return out;
  }
};

// 20,000 entries: read, shown and uploaded with the window repainting at
// least once a second throughout (the progress text changes every tenth of
// a second, so every turn of the event loop repaints); Cancel during the
// upload ends it after the entry in progress, with a message that counts
// exactly the entries the adapter received.
TEST_F(TableLoadTest, TwentyThousandEntriesKeepTheWindowRepaintingAndCancelSaysWhatReachedTheAdapter) {
  const size_t kEntries = 20000;
  std::vector<std::string> entries;
  for (size_t i = 0; i < kEntries; ++i) {
    char did[8];
    snprintf(did, sizeof(did), "%04X", unsigned(i));
    entries.push_back(Entry(i % 2 ? "22" : "2E", did, "Value " + std::to_string(i)));
  }
  testsupport::WriteFile(dataFile_, FileOf(entries));
  StartConnected();
  model_->ClearRecords();

  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(ChooseDataFile());
  const unsigned long progress = app_->WaitWindow(std::string("^") + kProgress, kTimeout);
  ASSERT_NE(0ul, progress) << "no progress window";
  const auto started = std::chrono::steady_clock::now();
  long shownMs = -1;
  // The harness watches the repaints on a thread of its own while the test
  // cancels once a good part of the table has gone out.
  guitest::GuiProgram::Gaps gaps;
  std::thread watcher([&] {
    gaps = app_->WatchGaps(
        "DRAW",
        [&](const guitest::Record& r) {
          if (r.tag() == "TABLE" && shownMs < 0) shownMs = testsupport::ElapsedMs(started);
          return r.tag() == "ALERT" || (r.tag() == "DONE" && r.at(1) == "cb_LoadJson");
        },
        testsupport::kHangMs * 2);
  });
  const bool sent = model_->WaitVendorCalls(tlemu::kCmdSimTableEntry, 2000, testsupport::kHangMs);
  EXPECT_TRUE(sent) << "the upload did not begin";
  EXPECT_FALSE(app_->Screenshot(progress, "uploading").empty());
  EXPECT_TRUE(app_->Click(progress, 380, 85));  // Cancel
  watcher.join();
  const long totalMs = testsupport::ElapsedMs(started);
  ASSERT_GE(gaps.endIndex, 0) << "the load did not end";
  std::fprintf(stderr, "[table load] %zu entries: shown after %ld ms, cancelled upload ended after %ld ms, %zu repaints, "
               "longest gap %ld ms\n", kEntries, shownMs, totalMs, gaps.count, gaps.longestMs);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(gaps.longestMs, testsupport::Slack(1000)) << "the window did not repaint for " << gaps.longestMs << " ms";
#else
  // Under AddressSanitizer every realloc moves the block, and FLTK's row
  // table grows its selection flags one realloc per row: setting 20,000
  // rows alone takes seconds there. The plain and the thread-sanitizer
  // builds check the bound.
#endif
  EXPECT_GE(gaps.count, 5u);

  // One message; its count is what the adapter received.
  const std::vector<std::string> texts = app_->AnswerBoxes("cb_LoadJson", {true}, mark, kTimeout, "cb_LoadJson");
  ASSERT_EQ(1u, texts.size());
  const size_t received = model_->VendorCallsOf(tlemu::kCmdSimTableEntry).size();
  EXPECT_EQ("Upload cancelled: " + std::to_string(received) + " of 20000 entries reached the adapter.", texts[0]);
  EXPECT_GE(received, 2000u);
  EXPECT_LT(received, kEntries);
  // The table shows every entry; the upload went in file order.
  EXPECT_EQ((std::vector<std::string>{"20000"}), app_->Texts("TABLE", mark));
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(kEntries, rows.size());
  EXPECT_EQ("0x2E|0000|text|Value 0|None|T", rows.front());
  EXPECT_EQ("0x22|4E1F|text|Value 19999|None|T", rows.back());
  const std::vector<std::pair<uint32_t, Bytes>> uploads = Uploads();
  ASSERT_FALSE(uploads.empty());
  EXPECT_EQ((std::pair<uint32_t, Bytes>{0x2E, Bytes{0, 0, 0, 0, 'V', 'a', 'l', 'u', 'e', ' ', '0'}}), uploads[0]);
  EXPECT_EQ(0x22u, uploads[1].first);
  EXPECT_FALSE(app_->Screenshot(main_, "loaded").empty());
  EXPECT_TRUE(app_->Running());
}

// ---------------------------------------------------------------- kinds and identifiers

// A good file with members of every kind the tool does not read.
const char kGoodFile[] = R"({
  "Vendor": {"rev": 3, "beta": true, "note": null, "ratio": -1.5e3, "tags": [], "opts": {}, "list": [1, "a", false]},
  "ECU_Config": [ { "send_id": "2024", "recive_id": "2016", "baud": "500000", "extra": 7 } ],
  "ECU_UDS_ISO_14229": [
    { "SID": "22", "DID": "f190", "data_type": "text", "value": "caf\u00e9 \"x\"", "PDU": "None", "title": "VIN", "data_encryption": 0 },
    { "SID": "2e", "DID": "0001", "data_type": "hex", "value": "1A2B", "PDU": "", "title": "t/2", "data_encryption": "0", "note": null }
  ]
})";

// What saving it writes: the same kinds, in the writer's indented form.
const char kGoodFileSaved[] =
    "{\n"
    "    \"Vendor\": {\n"
    "        \"rev\": 3,\n"
    "        \"beta\": true,\n"
    "        \"note\": null,\n"
    "        \"ratio\": -1.5e3,\n"
    "        \"tags\": [],\n"
    "        \"opts\": {},\n"
    "        \"list\": [\n"
    "            1,\n"
    "            \"a\",\n"
    "            false\n"
    "        ]\n"
    "    },\n"
    "    \"ECU_Config\": [\n"
    "        {\n"
    "            \"send_id\": \"2024\",\n"
    "            \"recive_id\": \"2016\",\n"
    "            \"baud\": \"500000\",\n"
    "            \"extra\": 7\n"
    "        }\n"
    "    ],\n"
    "    \"ECU_UDS_ISO_14229\": [\n"
    "        {\n"
    "            \"SID\": \"22\",\n"
    "            \"DID\": \"f190\",\n"
    "            \"data_type\": \"text\",\n"
    "            \"value\": \"caf\xC3\xA9 \\\"x\\\"\",\n"
    "            \"PDU\": \"None\",\n"
    "            \"title\": \"VIN\",\n"
    "            \"data_encryption\": 0\n"
    "        },\n"
    "        {\n"
    "            \"SID\": \"2e\",\n"
    "            \"DID\": \"0001\",\n"
    "            \"data_type\": \"hex\",\n"
    "            \"value\": \"1A2B\",\n"
    "            \"PDU\": \"\",\n"
    "            \"title\": \"t\\/2\",\n"
    "            \"data_encryption\": \"0\",\n"
    "            \"note\": null\n"
    "        }\n"
    "    ]\n"
    "}\n";

TEST_F(TableLoadTest, MembersOfOtherKindsAndBadIdentifiersAreRefusedAndSaveKeepsTheKinds) {
  StartConnected();
  // A good file: uploaded with exactly its numbers, saved back as read.
  testsupport::WriteFile(dataFile_, kGoodFile);
  model_->ClearRecords();
  EXPECT_EQ(std::vector<std::string>{}, LoadJson());
  const std::vector<std::string> goodRows = {"0x22|f190|text|caf\xC3\xA9 \"x\"|None|VIN", "0x2e|0001|hex|1A2B||t/2"};
  EXPECT_EQ(goodRows, Rows());
  EXPECT_EQ((std::vector<std::pair<uint32_t, Bytes>>{
                {0x22, {0, 0, 0xF1, 0x90, 'c', 'a', 'f', 0xC3, 0xA9, ' ', '"', 'x', '"'}},
                {0x2E, {0, 0, 0, 1, '1', 'A', '2', 'B'}}}),
            Uploads());
  EXPECT_EQ(std::vector<std::string>{}, Press("Save Json", "cb_SaveJson"));
  EXPECT_EQ(kGoodFileSaved, testsupport::ReadFile(dataFile_));
  // The table emptied by earlier versions ("") loads empty and is saved so.
  testsupport::WriteFile(dataFile_, R"({"ECU_UDS_ISO_14229": "", "n": 1})");
  EXPECT_EQ(std::vector<std::string>{}, LoadJson());
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(std::vector<std::string>{}, Press("Save Json", "cb_SaveJson"));
  EXPECT_EQ("{\n    \"ECU_UDS_ISO_14229\": \"\",\n    \"n\": 1\n}\n", testsupport::ReadFile(dataFile_));
  testsupport::WriteFile(dataFile_, kGoodFile);
  LoadJson();
  ASSERT_EQ(goodRows, Rows());

  const std::string good = Entry("22", "F190", "v");
  struct Case {
    std::string file;
    std::string fault;  // the message names the first member at fault
  } cases[] = {
      {R"({"ECU_Config": {"send_id": "2024", "recive_id": "2016", "baud": "500000"}, "ECU_UDS_ISO_14229": [)" + good + "]}",
       R"("ECU_Config" is an object, not an array of settings)"},
      {R"({"ECU_Config": [["2024"]]})", R"(element 1 of "ECU_Config" is an array, not an object)"},
      {R"({"ECU_Config": [{"send_id": 2024, "recive_id": "2016", "baud": "500000"}]})",
       R"("send_id" of element 1 of "ECU_Config" is the number 2024, not a string)"},
      {R"({"ECU_Config": [{"send_id": "7E8", "recive_id": "2016", "baud": "500000"}]})",
       R"("send_id" of element 1 of "ECU_Config" is "7E8", not a CAN identifier (decimal digits, at most 536870911))"},
      {R"({"ECU_Config": [{"send_id": "2024", "recive_id": "4294967295", "baud": "500000"}]})",
       R"("recive_id" of element 1 of "ECU_Config" is "4294967295", not a CAN identifier (decimal digits, at most 536870911))"},
      {R"({"ECU_Config": [{"send_id": "2024", "recive_id": "2016", "baud": 500000}]})",
       R"("baud" of element 1 of "ECU_Config" is the number 500000, not a string)"},
      {R"({"ECU_UDS_ISO_14229": {"a": "1"}})", R"("ECU_UDS_ISO_14229" is an object, not an array of entries)"},
      {R"({"ECU_UDS_ISO_14229": "x"})", R"("ECU_UDS_ISO_14229" is the string "x", not an array of entries)"},
      {R"({"ECU_UDS_ISO_14229": [)" + good + R"(, "x"]})", R"(entry 2 of "ECU_UDS_ISO_14229" is the string "x", not an object)"},
      {FileOf({good, R"({"SID": "22", "DID": 61840, "data_type": "text", "value": "v", "PDU": "", "title": ""})"}),
       R"("DID" of entry 2 of "ECU_UDS_ISO_14229" is the number 61840, not a string)"},
      {FileOf({R"({"SID": 34, "DID": "F190", "data_type": "text", "value": "v", "PDU": "", "title": ""})"}),
       R"("SID" of entry 1 of "ECU_UDS_ISO_14229" is the number 34, not a string)"},
      {FileOf({R"({"SID": "22", "DID": "F190", "data_type": "text", "value": null, "PDU": "", "title": ""})"}),
       R"("value" of entry 1 of "ECU_UDS_ISO_14229" is null, not a string)"},
      {FileOf({R"({"SID": "22", "DID": "F190", "data_type": true, "value": "v", "PDU": "", "title": ""})"}),
       R"("data_type" of entry 1 of "ECU_UDS_ISO_14229" is true, not a string)"},
      {FileOf({R"({"SID": "22", "DID": "F190", "data_type": "text", "value": {"a": "b"}, "PDU": "", "title": ""})"}),
       R"("value" of entry 1 of "ECU_UDS_ISO_14229" is an object, not a string)"},
      {FileOf({R"({"SID": "22", "DID": "F190", "data_type": "text", "value": "v", "PDU": ["p"], "title": ""})"}),
       R"("PDU" of entry 1 of "ECU_UDS_ISO_14229" is an array, not a string)"},
      {FileOf({R"({"SID": "22", "DID": "F190", "data_type": "text", "value": "v", "PDU": "", "title": 1.5})"}),
       R"("title" of entry 1 of "ECU_UDS_ISO_14229" is the number 1.5, not a string)"},
      {FileOf({good, Entry("ZZ", "F191", "v")}),
       R"("SID" of entry 2 of "ECU_UDS_ISO_14229" is "ZZ", not a service identifier (hexadecimal digits, at most FF))"},
      {FileOf({Entry("0x22", "F191", "v")}),
       R"("SID" of entry 1 of "ECU_UDS_ISO_14229" is "0x22", not a service identifier (hexadecimal digits, at most FF))"},
      {FileOf({Entry("100", "F191", "v")}),
       R"("SID" of entry 1 of "ECU_UDS_ISO_14229" is "100", not a service identifier (hexadecimal digits, at most FF))"},
      {FileOf({Entry("", "F191", "v")}),
       R"("SID" of entry 1 of "ECU_UDS_ISO_14229" is "", not a service identifier (hexadecimal digits, at most FF))"},
      {FileOf({Entry("22", "", "v")}),
       R"("DID" of entry 1 of "ECU_UDS_ISO_14229" is "", not a data identifier (hexadecimal digits, at most FFFF))"},
      {FileOf({Entry("22", "F1900000AB", "v")}),
       R"("DID" of entry 1 of "ECU_UDS_ISO_14229" is "F1900000AB", not a data identifier (hexadecimal digits, at most FFFF))"},
      {FileOf({Entry("22", "F19 0", "v")}),
       R"("DID" of entry 1 of "ECU_UDS_ISO_14229" is "F19 0", not a data identifier (hexadecimal digits, at most FFFF))"},
      // An entry without a member the tool reads, in the middle of the
      // table: the entries before it are neither loaded nor uploaded.
      {FileOf({good, R"({"SID": "22", "data_type": "text", "value": "v", "PDU": "", "title": ""})", Entry("22", "F192", "w")}),
       R"(entry 2 of "ECU_UDS_ISO_14229" has no "DID")"},
      {FileOf({good, R"({"SID": "22", "DID": "F191", "data_type": "text", "PDU": "", "title": ""})", Entry("22", "F192", "w")}),
       R"(entry 2 of "ECU_UDS_ISO_14229" has no "value")"},
      {FileOf({good, R"({"DID": "F191", "data_type": "text", "value": "v", "PDU": "", "title": ""})"}),
       R"(entry 2 of "ECU_UDS_ISO_14229" has no "SID")"},
      {R"({"ECU_Config": [{"send_id": "2024", "recive_id": "2016"}], "ECU_UDS_ISO_14229": [)" + good + "]}",
       R"(element 1 of "ECU_Config" has no "baud")"},
      // Two faults: the first in file order is named (here the DID, before
      // the SID of a later entry and before the value of its own entry).
      {FileOf({R"({"DID": "G", "SID": "22", "value": 1, "data_type": "text", "PDU": "", "title": ""})",
               Entry("ZZ", "1", "v")}),
       R"("DID" of entry 1 of "ECU_UDS_ISO_14229" is "G", not a data identifier (hexadecimal digits, at most FFFF))"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    ++n;
    testsupport::WriteFile(dataFile_, c.file);
    model_->ClearRecords();
    const std::vector<std::string> texts = LoadJson({true});
    EXPECT_EQ(std::vector<std::string>{"The file '" + dataFile_ + "' is not an ECU data file: " + c.fault +
                                       "; it was not loaded."},
              texts)
        << "case " << n;
    EXPECT_TRUE(Uploads().empty()) << "case " << n << ": something was uploaded";
    EXPECT_EQ(goodRows, Rows()) << "case " << n << ": the table loaded before changed";
    if (n == 1) {
      EXPECT_FALSE(app_->Screenshot(main_, "refused").empty());
    }
  }
  // What was loaded before is what saving writes.
  EXPECT_EQ(std::vector<std::string>{}, Press("Save Json", "cb_SaveJson"));
  EXPECT_EQ(kGoodFileSaved, testsupport::ReadFile(dataFile_));

  // An identifier typed for a new entry is checked the same way.
  EXPECT_TRUE(app_->ReplaceText(main_, W("SID:"), "0x31", 10));
  EXPECT_TRUE(app_->ReplaceText(main_, W("DID:"), "0101", 10));
  Press("Add New", "cb_AddNew");
  EXPECT_EQ((std::vector<std::string>{
                "The SID \"0x31\" is not a service identifier (hexadecimal digits, at most FF); nothing was added."}),
            Press("OK", "cb_Ok", {true}));
  EXPECT_EQ(goodRows, Rows());
  EXPECT_TRUE(app_->Running());
}

}  // namespace
