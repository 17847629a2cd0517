// Fixture of the device tool's window tests (tests/flintdesk and the
// program test of tests/flintdesk_discovery): the tool's main window, its
// Exit image, and the firmware catalogue with the image it names.
#pragma once

#include <boost/filesystem.hpp>

#include <string>
#include <vector>

#include "FlintdeskFixtures.h"
#include "ToolWindowTest.h"

namespace fdtest {

const char kMainTitle[] = "Firmware Uodate Tools";

// The catalogue key of the tests and the image entry every catalogue holds.
const char kCatalogAppId[] = "catalog-id-of-the-tests";
const char kImageKey[] = "6f0c8a52-1d3e-4b7a-9c21-0e5f6a7b8c9d";
inline CatalogEntry ImageEntry() { return {"B", kImageKey, "fw\\\\esp32", "1.2.0", "fw.bin"}; }

class DeviceToolTest : public guitest::ToolWindowTest {
 protected:
  explicit DeviceToolTest(int timeoutMs = testsupport::kHangMs) : ToolWindowTest(kMainTitle, timeoutMs) {}

  // The tool's data folder is the scratch folder.
  void SetUp() override {
    ToolWindowTest::SetUp();
    if (!SetUpDone()) return;
    SetEnv("TIDELINK_PUBLIC_DOCUMENTS", scratch_);
    // The user's own state file, where the tool would keep records it
    // cannot write beside the program: in the scratch folder too.
    SetEnv("XDG_STATE_HOME", scratch_);
  }

  // The tool (with extra NAME=VALUE env) up to its main window.
  void StartTool(const std::vector<std::string>& env = {}) { StartProgram(outDir_ + "/flintdesk", {}, env); }

  // The Exit image of the main window (it has no label).
  bool ExitImage(guitest::Widget& out) { return WidgetAt(780, 130, out); }

  // The catalogue (the image entry first, then `more`) in the settings
  // folder, and an image of `size` bytes for PlaceImage, put in place once
  // the tool has made the folders.
  std::string WriteCatalog(size_t size, const std::vector<CatalogEntry>& more = {}) {
    testsupport::WriteFile(scratch_ + "/AppConfig.ini", std::string("[APP_KEYS]\nCatalogAppId=") + kCatalogAppId + "\n");
    std::vector<CatalogEntry> entries = {ImageEntry()};
    entries.insert(entries.end(), more.begin(), more.end());
    testsupport::WriteFile(scratch_ + "/AppConfig.dfu", MakeContainer(KeyText(kCatalogAppId), CatalogJson(entries)));
    std::string image;
    for (size_t i = 0; i < size; ++i) image += char((i * 131 + 7 + i / 4099) & 0xFF);
    return image;
  }
  void PlaceImage(const std::string& image) {
    EXPECT_TRUE(boost::filesystem::is_directory(scratch_ + "/fw/esp32")) << "folder not made by the tool";
    testsupport::WriteFile(scratch_ + "/fw/esp32/fw.bin", MakeContainer(KeyText(kImageKey), image));
  }
};

}  // namespace fdtest
