// The simulator tool's window driven like a user under Xvfb: connect through
// the real library to the emulated adapter in its ECU simulator persona,
// the device information, the CAN settings, loading the ECU data file and
// uploading its entries (recorded byte-exact by the emulator), a row click,
// a refused command; and without an adapter: every failure shown, editing,
// saving and leaving. Screenshots are kept in <build>/test-artifacts.
#include <boost/filesystem.hpp>

#include "SimToolTest.h"

namespace {

using guitest::Widget;
using mltest::FileOf;
using mltest::kTitle;
using tlemu::Bytes;

// The limit of a wait for the program: only a hung test reaches it.
const int kTimeout = testsupport::kHangMs;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Settings and three entries; the last value holds a ';'.
const char kDataFile[] = R"({
  "ECU_Config": [ { "send_id": "2024", "recive_id": "2016", "baud": "250000" } ],
  "ECU_UDS_ISO_14229": [
    { "SID": "22", "DID": "F190", "data_type": "text", "value": "ABC", "PDU": "None", "title": "VIN", "data_encryption": "0" },
    { "SID": "22", "DID": "F18C", "data_type": "hex", "value": "1A2B", "PDU": "p", "title": "Serial", "data_encryption": "0" },
    { "SID": "2E", "DID": "F190", "data_type": "text", "value": "x;y", "PDU": "", "title": "Write", "data_encryption": "0" }
  ]
})";

class SimWindowTest : public mltest::SimToolTest {
 protected:
  SimWindowTest() { chooserShot_ = "file-chooser"; }

  std::string V(const std::string& label) { return W(label).value; }

  std::vector<std::string> Answer(const std::string& callback, const std::vector<bool>& answers, size_t mark) {
    return app_->AnswerBoxes(callback, answers, mark, kTimeout, callback);
  }

  Bytes Payload(uint32_t id) {
    EXPECT_TRUE(model_->WaitVendorCalls(id, 1, kTimeout)) << std::hex << id;
    const std::vector<tlemu::VendorCall> calls = model_->VendorCallsOf(id);
    return calls.empty() ? Bytes() : calls.back().payload;
  }
};

TEST_F(SimWindowTest, ConnectsSendsTheSettingsAndUploadsTheTable) {
  Register();
  testsupport::WriteFile(dataFile_, kDataFile);
  StartAdapter(SimulatorConfig());
  Start();
  // The CCP key library was called once, before the window was shown.
  const int ccp = app_->WaitTag("CCPCALL", 1000);
  ASSERT_GE(ccp, 0);
  EXPECT_LT(ccp, app_->WaitTag("READY", 1000));
  EXPECT_EQ((std::vector<std::string>{"16"}), app_->Texts("CCPCALL"));
  EXPECT_EQ("200", app_->Records()[size_t(ccp)].at(2));
  EXPECT_EQ(1u, app_->Texts("CCPCALL").size());

  EXPECT_FALSE(app_->Screenshot(main_, "main-window").empty());
  const std::vector<guitest::Record> records = app_->Records();
  std::string title;
  for (const auto& r : records) {
    if (r.tag() == "WINDOW") title = r.at(1);
  }
  EXPECT_EQ(0u, title.find(std::string(kTitle) + "(Ver:1.0002, Date:")) << title;
  EXPECT_EQ("7E0", V("CAN Tx ID:"));
  EXPECT_EQ("7E8", V("CAN Rx ID:"));
  EXPECT_EQ("1000000", V("CAN Baud:"));
  EXPECT_EQ("Tx-45 and Rx-48", V("CAN Rx Tx Pins:"));
  EXPECT_EQ("text", V("Data type:"));
  EXPECT_FALSE(W("OK").visible);
  EXPECT_FALSE(W("Cancel").visible);
  EXPECT_EQ(870, W("ECU_Data").w + 20);

  // Connect: success, then the device information's seed.
  EXPECT_EQ((std::vector<std::string>{"Connect to device thrught USB port OK.", "SIM-SEED-7"}),
            Press("&Connect with Dev", "cb_Connect", {true, true}));
  EXPECT_TRUE(W("&Disconnect").visible);
  // Read by the library's open and by the tool.
  EXPECT_EQ(2u, model_->VendorCallsOf(tlemu::kCmdReadDeviceInfo).size());

  // CAN settings as their texts.
  EXPECT_TRUE(Press("Set Tx ID", "cb_SetTxId").empty());
  EXPECT_EQ(B("2024"), Payload(SET_SIM_TX_ID));
  EXPECT_TRUE(Press("Set Rx ID", "cb_SetRxId").empty());
  EXPECT_EQ(B("2016"), Payload(SET_SIM_RX_ID));
  TypeInto("CAN Baud:", "333333");
  EXPECT_TRUE(Press("&Set Baud", "cb_SetBaud").empty());
  EXPECT_EQ(B("333333"), Payload(SET_SIM_BAUD));
  TypeInto("CAN Rx Tx Pins:", "Tx-42 and Rx-41");
  ASSERT_TRUE(model_->WaitVendorCalls(SET_SIM_CAN_TX_PIN, 1, kTimeout));
  std::vector<std::pair<uint32_t, Bytes>> pins;
  for (const auto& c : model_->VendorCalls()) {
    if (c.id == SET_SIM_CAN_RX_PIN || c.id == SET_SIM_CAN_TX_PIN) pins.push_back({c.id, c.payload});
  }
  EXPECT_EQ((std::vector<std::pair<uint32_t, Bytes>>{{SET_SIM_CAN_RX_PIN, B("41")}, {SET_SIM_CAN_TX_PIN, B("42")}}),
            pins);
  EXPECT_TRUE(Press("ISO15765 Log", "cb_Iso15765Log").empty());
  EXPECT_EQ(B("1"), Payload(SET_SIM_ISO15765_LOG));
  EXPECT_TRUE(Press("ISO14229 Log", "cb_Iso14229Log").empty());
  EXPECT_EQ(B("1"), Payload(SET_SIM_ISO14229_LOG));

  // Load: settings into the inputs, rows shown, every entry uploaded.
  model_->ClearRecords();
  EXPECT_TRUE(LoadJson().empty());
  EXPECT_EQ("7E0", V("CAN Tx ID:"));
  EXPECT_EQ("7E8", V("CAN Rx ID:"));
  EXPECT_EQ("250000", V("CAN Baud:"));
  EXPECT_EQ((std::vector<std::string>{"0x22|F190|text|ABC|None|VIN", "0x22|F18C|hex|1A2B|p|Serial",
                                      "0x2E|F190|text|x;y||Write"}),
            Rows());
  ASSERT_TRUE(model_->WaitVendorCalls(tlemu::kCmdSimTableEntry, 3, kTimeout));
  std::vector<std::pair<uint32_t, Bytes>> uploads;
  for (const auto& c : model_->VendorCallsOf(tlemu::kCmdSimTableEntry)) uploads.push_back({c.argument, c.payload});
  const std::vector<std::pair<uint32_t, Bytes>> expected = {
      {0x22, {0x00, 0x00, 0xF1, 0x90, 'A', 'B', 'C'}},
      {0x22, {0x00, 0x00, 0xF1, 0x8C, '1', 'A', '2', 'B'}},
      {0x2E, {0x00, 0x00, 0xF1, 0x90, 'x', ';', 'y'}},
  };
  EXPECT_EQ(expected, uploads);
  EXPECT_FALSE(app_->Screenshot(main_, "loaded").empty());

  // A row click fills the inputs and uploads that entry again.
  model_->ClearRecords();
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->Click(main_, 50, 30 + 25 + 25 + 12));  // second row
  ASSERT_GE(app_->WaitDone("SelectRow", kTimeout, mark), 0);
  EXPECT_EQ("22", V("SID:"));
  EXPECT_EQ("F18C", V("DID:"));
  EXPECT_EQ("hex", V("Data type:"));
  EXPECT_EQ("1A2B", V("Value:"));
  EXPECT_EQ("p", V("PDU:"));
  EXPECT_EQ("Serial", V("Title:"));
  EXPECT_EQ((Bytes{0x00, 0x00, 0xF1, 0x8C, '1', 'A', '2', 'B'}), Payload(tlemu::kCmdSimTableEntry));

  // "Update" uploads the changed entry.
  model_->ClearRecords();
  TypeInto("Value:", "0x3C");
  EXPECT_TRUE(Press("Update", "cb_Update").empty());
  EXPECT_EQ((Bytes{0x00, 0x00, 0xF1, 0x8C, '0', 'x', '3', 'C'}), Payload(tlemu::kCmdSimTableEntry));
  EXPECT_EQ("0x22|F18C|hex|0x3C|p|Serial", Rows().at(1));

  // A refused setting and a refused entry are shown.
  model_->SetVendorRefusal(SET_SIM_TX_ID, "Tx Id Locked");
  EXPECT_EQ((std::vector<std::string>{"SET_SIM_TX_ID was not accepted (status 0x7): Tx Id Locked"}),
            Press("Set Tx ID", "cb_SetTxId", {true}));
  model_->SetVendorRefusal(tlemu::kCmdSimTableEntry, "Table Full");
  EXPECT_EQ((std::vector<std::string>{"The entry SID 22 DID F18C was not accepted (status 0x7): Table Full"}),
            Press("Update", "cb_Update", {true}));
  EXPECT_FALSE(app_->Screenshot(main_, "connected").empty());

  // Disconnect: the device information can no longer be read.
  Press("&Disconnect", "cb_Connect");
  EXPECT_TRUE(W("&Connect with Dev").visible);
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}), Press("&HW Info", "cb_ReadHwInfo", {true}));

  // Exit: No keeps the window, Yes ends the program with 0.
  Widget exitButton;
  WidgetAt(810, 540, exitButton);
  ASSERT_GT(exitButton.w, 0) << "no Exit image";
  const std::vector<std::string> asked = ClickAnswering(main_, exitButton, "cb_Exit", {false});
  ASSERT_EQ(1u, asked.size());
  EXPECT_EQ(0u, asked[0].find("Do you want to exit application?\n Please download update from "));
  EXPECT_TRUE(app_->Running());
  ClickAnswering(main_, exitButton, "cb_Exit", {true});
  EXPECT_EQ(0, app_->WaitExit(kTimeout));
}

// Every label is drawn whole with the fonts of this system: inside the
// window, clear of the other widgets and labels, with the table's edit
// buttons and with the new-entry ones.
TEST_F(SimWindowTest, EveryLabelIsWhole) {
  Start();
  EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults(kTitle));
  EXPECT_FALSE(app_->Screenshot(main_, "labels").empty());
  Press("Add New", "cb_AddNew");
  EXPECT_EQ(std::vector<std::string>{}, app_->LabelFaults(kTitle)) << "adding";
  EXPECT_FALSE(app_->Screenshot(main_, "labels-adding").empty());
}

TEST_F(SimWindowTest, FailuresAreShownAndEditingIsSafeWithoutAnAdapter) {
  // No library registered.
  Start();
  EXPECT_EQ((std::vector<std::string>{"Install PassThru (SAE J2534) Driver"}),
            Press("&Connect with Dev", "cb_Connect", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}), Press("&HW Info", "cb_ReadHwInfo", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}), Press("Ext CAN", "cb_ExtCan", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}),
            Press("ISO15765 Log", "cb_Iso15765Log", {true}));
  EXPECT_EQ("1", V("ISO15765 Log"));  // the box stays ticked
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}), Press("Set Tx ID", "cb_SetTxId", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please connect with device"}), Press("&Set Baud", "cb_SetBaud", {true}));
  TypeInto("CAN Tx ID:", "7G");
  EXPECT_EQ((std::vector<std::string>{"The identifier \"7G\" is not a hexadecimal number."}),
            Press("Set Rx ID", "cb_SetRxId", {true}));

  // Editing and saving before any load.
  EXPECT_EQ((std::vector<std::string>{"No ECU data file is loaded; nothing was saved."}),
            Press("Save Json", "cb_SaveJson", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please load an ECU data file (Load Json) first."}),
            Press("Update", "cb_Update", {true}));
  EXPECT_EQ((std::vector<std::string>{"Please load an ECU data file (Load Json) first."}),
            Press("Delete", "cb_Delete", {true}));
  Press("Add New", "cb_AddNew");
  EXPECT_TRUE(W("OK").visible);
  EXPECT_TRUE(W("Cancel").visible);
  EXPECT_FALSE(W("Add New").visible);
  EXPECT_FALSE(W("Delete").visible);
  EXPECT_TRUE(W("Update").visible);
  Press("Cancel", "cb_Cancel");
  EXPECT_FALSE(W("OK").visible);
  EXPECT_FALSE(W("Cancel").visible);
  EXPECT_TRUE(W("Add New").visible);
  EXPECT_TRUE(W("Delete").visible);
  Press("Add New", "cb_AddNew");
  EXPECT_EQ((std::vector<std::string>{"Please load an ECU data file (Load Json) first."}),
            Press("OK", "cb_Ok", {true}));
  EXPECT_TRUE(W("Add New").visible);

  // A file that is not JSON: shown; saving then leaves the good file alone.
  testsupport::WriteFile(dataFile_, "{ not json");
  std::vector<std::string> texts = LoadJson({true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find("Error parsing JSON file '" + dataFile_ + "': ")) << texts[0];
  EXPECT_EQ("7G", V("CAN Tx ID:"));  // nothing was loaded: the inputs stay
  EXPECT_TRUE(Rows().empty());
  testsupport::WriteFile(dataFile_, kDataFile);
  LoadJson();
  EXPECT_EQ(3u, Rows().size());
  // A broken file is refused: what is loaded stays, and saving writes it.
  testsupport::WriteFile(dataFile_, "{ broken again");
  texts = LoadJson({true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ(0u, texts[0].find("Error parsing JSON file '" + dataFile_ + "': ")) << texts[0];
  EXPECT_EQ(3u, Rows().size());
  EXPECT_EQ("7E0", V("CAN Tx ID:"));
  testsupport::WriteFile(dataFile_, kDataFile);

  // Load, add an entry whose value holds ';', a duplicate, a bad hex
  // update, delete, save.
  LoadJson();
  TypeInto("SID:", "31");
  TypeInto("DID:", "0101");
  TypeInto("Value:", "A;B");
  TypeInto("Title:", "Routine");
  Press("Add New", "cb_AddNew");
  EXPECT_TRUE(Press("OK", "cb_Ok").empty());
  EXPECT_EQ("0x31|0101|text|A;B|None|Routine", Rows().at(3));
  EXPECT_TRUE(W("Add New").visible);
  Press("Add New", "cb_AddNew");
  EXPECT_EQ((std::vector<std::string>{"Give PID(31), DID(0101) found in database."}), Press("OK", "cb_Ok", {true}));
  EXPECT_TRUE(W("OK").visible);  // still adding
  Press("Cancel", "cb_Cancel");
  TypeInto("Data type:", "hex");
  TypeInto("Value:", "1G");
  EXPECT_EQ((std::vector<std::string>{"Please use HEX data only!"}), Press("Update", "cb_Update", {true}));
  TypeInto("SID:", "2E");
  TypeInto("DID:", "F190");
  EXPECT_TRUE(Press("Delete", "cb_Delete").empty());
  EXPECT_EQ(3u, Rows().size());
  EXPECT_TRUE(Press("Save Json", "cb_SaveJson").empty());
  const std::string saved = testsupport::ReadFile(dataFile_);
  EXPECT_NE(std::string::npos, saved.find("\"value\": \"A;B\"")) << saved;
  EXPECT_EQ(std::string::npos, saved.find("\"x;y\"")) << saved;
  EXPECT_FALSE(app_->Screenshot(main_, "edited").empty());

  // Escape asks; Yes ends the program with 18.
  size_t mark = app_->RecordCount();
  app_->Key(main_, "Escape");
  Answer("cb_Close", {false}, mark);
  EXPECT_TRUE(app_->Running());
  mark = app_->RecordCount();
  app_->Key(main_, "Escape");
  Answer("cb_Close", {true}, mark);
  EXPECT_EQ(18, app_->WaitExit(kTimeout));
}

// ---------------------------------------------------------------- hostile data

// An entry of service 22.
std::string Entry(const std::string& did, const std::string& value) { return mltest::Entry("22", did, value); }

// Fifty entries of SID 22, DIDs 0100 to 0131.
std::vector<std::string> FiftyEntries() {
  std::vector<std::string> entries;
  for (int i = 0; i < 50; ++i) {
    char did[8];
    snprintf(did, sizeof(did), "%04X", 0x100 + i);
    entries.push_back(Entry(did, "V" + std::to_string(i)));
  }
  return entries;
}

// The tool survives its data file: a file nested 100,000 deep and a
// top-level array are refused with an alert and what is loaded stays; a
// 1 MiB value and a value with '@' are loaded, drawn bounded and kept whole.
TEST_F(SimWindowTest, HostileDataFilesAreRefusedOrShownBounded) {
  testsupport::WriteFile(dataFile_, kDataFile);
  Start();
  EXPECT_TRUE(LoadJson().empty());
  ASSERT_EQ(3u, Rows().size());

  testsupport::WriteFile(dataFile_, std::string(100000, '[') + std::string(100000, ']'));
  std::vector<std::string> texts = LoadJson({true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("is nested deeper than 64 levels; it was not loaded.")) << texts[0];
  ASSERT_TRUE(app_->Running());
  EXPECT_EQ(3u, Rows().size());

  testsupport::WriteFile(dataFile_, "[1,2,3]");
  texts = LoadJson({true});
  ASSERT_EQ(1u, texts.size());
  EXPECT_NE(std::string::npos, texts[0].find("its top level is an array, not an object")) << texts[0];
  EXPECT_EQ(3u, Rows().size());
  // Saving writes the data still loaded, never the refused file's.
  testsupport::WriteFile(dataFile_, kDataFile);
  EXPECT_TRUE(Press("Save Json", "cb_SaveJson").empty());
  EXPECT_NE(std::string::npos, testsupport::ReadFile(dataFile_).find("\"x;y\"")) << testsupport::ReadFile(dataFile_);

  const std::string big(1 << 20, 'M');
  const std::string long4120(4120, 'L');
  testsupport::WriteFile(dataFile_, FileOf({Entry("0001", big), Entry("0002", "user@example.com"),
                                            Entry("0003", long4120), Entry("0004", "@bold")}));
  const size_t loading = app_->RecordCount();
  EXPECT_TRUE(LoadJson().empty());
  const std::vector<std::string> rows = Rows();
  ASSERT_EQ(4u, rows.size());
  EXPECT_EQ("0x22|0001|text|" + big + "|None|T", rows[0]);
  EXPECT_EQ("0x22|0002|text|user@example.com|None|T", rows[1]);
  EXPECT_EQ("0x22|0004|text|@bold|None|T", rows[3]);
  // Drawn: the cells hold at most 200 characters, '@' as itself. The
  // table may draw after the load's callback has ended.
  app_->WaitRecord([](const guitest::Record& r) { return r.tag() == "CELL" && r.at(1) == "user@example.com"; },
                   kTimeout, loading);
  const std::vector<std::string> drawn = app_->Texts("CELL");
  ASSERT_FALSE(drawn.empty()) << "no cell drawn";
  bool sawAt = false;
  for (const std::string& d : drawn) {
    EXPECT_LE(d.size(), 200u + 3u) << d.substr(0, 40);
    if (d == "user@example.com") sawAt = true;
  }
  EXPECT_TRUE(sawAt);
  EXPECT_FALSE(app_->Screenshot(main_, "hostile-values").empty());
  // The row with '@' picked: its value whole in the input.
  const size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->Click(main_, 50, 30 + 25 + 25 + 12));  // second row
  ASSERT_GE(app_->WaitDone("SelectRow", kTimeout, mark), 0);
  EXPECT_EQ("user@example.com", V("Value:"));
  EXPECT_TRUE(app_->Running());
}

// Clicks on the header or under the rows select nothing; after a delete
// the highlight follows the entry in the inputs (none when it is gone).
TEST_F(SimWindowTest, ClicksOutsideRowsSelectNothingAndTheHighlightFollowsTheEntry) {
  testsupport::WriteFile(dataFile_, kDataFile);
  Start();
  EXPECT_TRUE(LoadJson().empty());
  size_t mark = app_->RecordCount();
  ASSERT_TRUE(app_->Click(main_, 50, 30 + 12));  // the SID header
  ASSERT_TRUE(app_->Click(main_, 50, 30 + 25 + 3 * 25 + 40));  // under the rows
  ASSERT_TRUE(app_->Click(main_, 50, 30 + 25 + 25 + 12));  // second row
  ASSERT_GE(app_->WaitDone("SelectRow", kTimeout, mark), 0);
  size_t selects = 0;
  for (const auto& r : app_->Records()) {
    if (r.tag() == "CALLBACK" && r.at(1) == "SelectRow") ++selects;
  }
  EXPECT_EQ(1u, selects);
  EXPECT_EQ("F18C", V("DID:"));
  EXPECT_EQ("1A2B", V("Value:"));

  // Delete the second row: no row is highlighted (its entry is gone).
  mark = app_->RecordCount();
  EXPECT_TRUE(Press("Delete", "cb_Delete").empty());
  EXPECT_EQ((std::vector<std::string>{"-1"}), app_->Texts("HIGHLIGHT", mark));
  // The entry of the last row in the inputs, then a reload: that row lit.
  TypeInto("SID:", "2E");
  TypeInto("DID:", "F190");
  mark = app_->RecordCount();
  EXPECT_TRUE(LoadJson().empty());
  EXPECT_EQ((std::vector<std::string>{"2"}), app_->Texts("HIGHLIGHT", mark));
  // Columns fit their headers.
  EXPECT_FALSE(app_->Screenshot(main_, "columns").empty());
}

// Connected, then the adapter gone: loading 50 entries ends in one summary
// with the right count. After a Disconnect a load uploads nothing and says
// nothing.
TEST_F(SimWindowTest, UploadFailuresOfALoadAreOneSummary) {
  testsupport::WriteFile(dataFile_, FileOf(FiftyEntries()));
  StartConnected();
  emu_->ClosePty();  // unplugged
  const std::vector<std::string> texts = LoadJson({true});
  EXPECT_EQ((std::vector<std::string>{"0 of 50 entries reached the adapter; 50 were not uploaded: the adapter is not "
                                      "connected."}),
            texts);
  EXPECT_EQ(50u, Rows().size());

  Press("&Disconnect", "cb_Connect");
  testsupport::WriteFile(dataFile_, kDataFile);
  EXPECT_TRUE(LoadJson().empty());
  EXPECT_EQ(3u, Rows().size());
}

// The adapter stops answering during an upload, its link still open: the
// upload ends at the first entry it did not answer, within seconds, and
// says so with the count of entries that reached it; nothing after that
// entry is sent. "Update" of one entry says the same.
TEST_F(SimWindowTest, ASilentAdapterEndsTheUploadAtTheFirstUnansweredEntry) {
  testsupport::WriteFile(dataFile_, FileOf(FiftyEntries()));
  StartConnected();
  emu_->SetPolicy(tlemu::kCmdSimTableEntry, tlemu::ReplyPolicy::After(3, tlemu::ReplyPolicy::Silent()));
  emu_->ClearRecords();
  EXPECT_EQ((std::vector<std::string>{"3 of 50 entries reached the adapter; 47 were not uploaded: the adapter did not "
                                      "answer within 1 s (the entry SID 22 DID 0103), so the upload stopped there."}),
            LoadJson({true}));
  size_t sent = 0;
  for (const tlemu::RxRecord& r : emu_->Records()) sent += r.msg.command == tlemu::kCmdSimTableEntry ? 1 : 0;
  EXPECT_EQ(4u, sent);  // the three answered and the one that was not
  EXPECT_EQ(50u, Rows().size());

  TypeInto("SID:", "22");
  TypeInto("DID:", "0110");
  EXPECT_EQ((std::vector<std::string>{"The entry SID 22 DID 0110: the adapter did not answer within 1 s"}),
            Press("Update", "cb_Update", {true}));
}

// A failed connect names its cause: the library's path and the loader's
// reason, the functions missing, the library's reason of a refused open;
// the cable only when no adapter answered.
TEST_F(SimWindowTest, AFailedConnectNamesItsCause) {
  StartAdapter(DefaultConfig());  // the J2534 firmware, not the simulator's
  // What the library says of it: the tool shows that text.
  const std::string reason = RefusedOpenReason("VRX_USB_J2534_UDS_SIM");
  EXPECT_NE(std::string::npos, reason.find(" runs SAE J2534 VCI firmware 2.4.1, not ECU Simulator")) << reason;
  const std::string noIoctl = RegisterLibraryCopy("libfake_j2534_noioctl.so");
  const std::string real = RegisterLibraryCopy("libtidelink_usb_can1.so");
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* name;
    std::string library;
    std::string first;  // the first alert begins so
    bool cable;         // then the cable's message
  };
  const Case cases[] = {
      {"missing", scratch_ + "/missing.so",
       "error loading J2534 DLL:\n" + scratch_ + "/missing.so (the loader says: " + scratch_ +
           "/missing.so: cannot open shared object file: No such file or directory)",
       false},
      {"not-j2534", noIoctl,
       "error loading J2534 DLL function pointers:\n" + noIoctl + " (these functions are missing: PassThruIoctl)",
       false},
      // The cable's message follows only when the library says that no
      // adapter answered.
      {"wrong-firmware", real, "Please connect device to USB.\n" + reason, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    j2534test::RegSetString(kLibraryKey, "FunctionLibrary", c.library);
    const std::vector<std::string> alerts =
        Press("&Connect with Dev", "cb_Connect", std::vector<bool>(c.cable ? 2 : 1, true), std::string("connect-") + c.name);
    ASSERT_EQ(c.cable ? 2u : 1u, alerts.size());
    EXPECT_EQ(c.first, alerts[0]);
    if (c.cable) {
      EXPECT_EQ("Failed to find Device.Please connect device thrught USB port.", alerts[1]);
    }
    EXPECT_TRUE(W("&Connect with Dev").visible);
  }
}

}  // namespace
