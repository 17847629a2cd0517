// Fixture of the simulator tool's window tests: the tool with the stand-in
// CCP key library and FLTK's file chooser, its ECU data file in the scratch
// folder (the tool's HOME), the emulated adapter in its ECU simulator
// persona, and the table rows and ECU data files the tests read and write.
#pragma once

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "ToolWindowTest.h"

namespace mltest {

const char kTitle[] = "ZEV Oderivovo Davize Riri(Zidido) ";
const char kChooser[] = "Open ECU Data json File";

// One table entry of a data file.
inline std::string Entry(const std::string& sid, const std::string& did, const std::string& value) {
  return R"({ "SID": ")" + sid + R"(", "DID": ")" + did + R"(", "data_type": "text", "value": ")" + value +
         R"(", "PDU": "None", "title": "T", "data_encryption": "0" })";
}

// A data file with CAN settings and these entries.
inline std::string FileOf(const std::vector<std::string>& entries) {
  std::string text = R"({ "ECU_Config": [ { "send_id": "2024", "recive_id": "2016", "baud": "250000" } ],
  "ECU_UDS_ISO_14229": [)";
  for (size_t i = 0; i < entries.size(); ++i) text += (i ? ",\n" : "\n") + entries[i];
  return text + "]}";
}

class SimToolTest : public guitest::ToolWindowTest {
 protected:
  explicit SimToolTest(int timeoutMs = testsupport::kHangMs) : ToolWindowTest(kTitle, timeoutMs) {}

  void SetUp() override {
    ToolWindowTest::SetUp();
    if (!SetUpDone()) return;
    boost::filesystem::copy_file(outDir_ + "/ccp_stub/sdkey-32bit.dll", scratch_ + "/sdkey-32bit.dll");
    dataFile_ = scratch_ + "/Ecu_Sim_data.json";
    UseFltkFileChooser();
  }

  void Register() { RegisterLibraryCopy("libtidelink_usb_can1.so"); }

  tlemu::AdapterConfig SimulatorConfig() const {
    tlemu::AdapterConfig cfg = DefaultConfig();
    cfg.persona = tlemu::Persona::EcuSimulator;
    cfg.seedMode = tlemu::SeedMode::Fixed;
    cfg.seedText = "SIM-SEED-7";
    return cfg;
  }

  // The tool up to its main window.
  void Start() {
    StartProgram(outDir_ + "/mocklane", {}, {"TIDELINK_HOST_DIR=" + scratch_, "HOME=" + scratch_});
  }

  // The library registered, the adapter in its simulator persona, the
  // program started and connected.
  void StartConnected() {
    Register();
    StartAdapter(SimulatorConfig());
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ((std::vector<std::string>{"Connect to device thrught USB port OK.", "SIM-SEED-7"}),
              Press("&Connect with Dev", "cb_Connect", {true, true}));
  }

  // Types into the main window's input with this label.
  using ToolWindowTest::TypeInto;
  void TypeInto(const std::string& label, const std::string& text) { TypeInto(main_, W(label), text, 10); }

  // "Load Json" up to the file chooser's OK; with chooserShot_ set, the
  // chooser is kept as that screenshot. Its file field holds the preset,
  // the data file: Return until the chooser, ready for keys, takes it and
  // closes. False when the chooser did not open or did not close.
  bool ChooseDataFile() {
    EXPECT_TRUE(app_->ClickWidget(main_, W("Load Json")));
    const unsigned long chooser = app_->WaitWindow(std::string("^") + kChooser, timeoutMs_);
    EXPECT_NE(0ul, chooser);
    if (chooser == 0) return false;
    if (!chooserShot_.empty()) app_->Screenshot(chooser, chooserShot_);
    const bool gone = testsupport::WaitUntil([&] {
      app_->Key(chooser, "Return");
      return app_->WaitWindowGone(std::string("^") + kChooser, 500);
    }, timeoutMs_);
    EXPECT_TRUE(gone) << "the file chooser did not take the preset file";
    return gone;
  }

  // A whole "Load Json" with its message boxes answered; their texts.
  std::vector<std::string> LoadJson(const std::vector<bool>& answers = {}) {
    const size_t mark = app_->RecordCount();
    ChooseDataFile();
    return app_->AnswerBoxes("cb_LoadJson", answers, mark, timeoutMs_, "cb_LoadJson");
  }

  // Rows of the last table refresh, fields joined by '|'.
  std::vector<std::string> Rows() {
    const std::vector<guitest::Record> records = app_->Records();
    size_t last = 0;
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].tag() == "TABLE") last = i;
    }
    std::vector<std::string> rows;
    for (size_t i = last + 1; i < records.size() && records[i].tag() == "ROW"; ++i) {
      std::string row = records[i].at(1);
      for (char& c : row) {
        if (c == '\t') c = '|';
      }
      rows.push_back(row);
    }
    return rows;
  }

  std::string dataFile_;
  std::string chooserShot_;
};

}  // namespace mltest
