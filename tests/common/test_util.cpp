// Utility singleton: splitting, program folder, INI values and time texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/Cipher.h"
#include "common/Util.h"
#include "test_support.h"

namespace {

// Runs during static initialisation, before any test, pointing TIDELINK_REGISTRY at a per-process
// path that no test in this file writes.
const bool kNoStore = [] {
  std::string path = "/tmp/tl_util_test_absent_" + std::to_string(getpid()) + ".reg";
  setenv("TIDELINK_REGISTRY", path.c_str(), 1);
  return true;
}();

// The singleton is fetched on every call, so tests that run after ReleasedInstanceIsCreatedAgain
// use the new instance.
CUtil* util() { return CUtil::GetInstance(); }

TEST(Util, SplitText) {
  struct Case {
    std::string text;
    std::string delimiters;
    std::vector<std::string> pieces;
  };
  // Empty pieces are kept between adjacent delimiters and at the ends: ";" gives two empty pieces,
  // and empty text gives one; each character of delimiters splits on its own.
  const Case cases[] = {
      {"a;;b", ";", {"a", "", "b"}},
      {"", ";", {""}},
      {"abc", ";", {"abc"}},
      {"a,b;c", ",;", {"a", "b", "c"}},
      {";", ";", {"", ""}},
      {"VRX_WIFI_MQTT_J2534_CAN0", "_", {"VRX", "WIFI", "MQTT", "J2534", "CAN0"}},
      {"host:1883;user;;id", ";", {"host:1883", "user", "", "id"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> out;
    util()->SplitText(c.text, c.delimiters, out);
    EXPECT_EQ(out, c.pieces) << c.text;
  }
  // SplitText appends to out rather than clearing it first.
  std::vector<std::string> kept = {"old"};
  util()->SplitText("x;y", ";", kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"old", "x", "y"}));
}

TEST(Util, ExeFolderFollowsTheHostDirectory) {
  // When TIDELINK_HOST_DIR is set, its value is returned as it stands, spaces included.
  setenv("TIDELINK_HOST_DIR", "/opt/some host/app", 1);
  EXPECT_EQ(util()->GetExeFolder(), "/opt/some host/app");
  setenv("TIDELINK_HOST_DIR", "C:\\x\\y", 1);
  const std::string windowsStyle = util()->GetExeFolder();  // the platform may turn '\' into '/'
  EXPECT_TRUE(windowsStyle == "C:\\x\\y" || windowsStyle == "C:/x/y") << windowsStyle;
  // With the variable unset, the folder is only checked to be an existing directory.
  unsetenv("TIDELINK_HOST_DIR");
  std::string folder = util()->GetExeFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(util()->DirExists(folder.c_str())) << folder;
}

TEST(Util, DirExists) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.file("f.txt"), "x");
  // A null path, a missing path and a regular file all give false; only a directory gives true.
  EXPECT_FALSE(util()->DirExists(nullptr));
  EXPECT_FALSE(util()->DirExists(dir.file("missing").c_str()));
  EXPECT_FALSE(util()->DirExists(dir.file("f.txt").c_str()));
  EXPECT_TRUE(util()->DirExists(dir.path().c_str()));
}

TEST(Util, ReadIniMissingReadsAsError) {
  testsupport::TempDir dir;
  const std::string ini = dir.file("Passthru.ini");
  // CR LF line ends, a ';' comment line, spaces around '=' and an empty value.
  const std::string content = "; settings\r\n[J2435_CFG]\r\nRxWait = 10\r\nEmpty=\r\n";
  testsupport::WriteFile(ini, content);
  EXPECT_EQ(util()->ReadIni("J2435_CFG", "RxWait", ini), "10");
  // ReadIniString takes the path first and matches section and key regardless of case.
  EXPECT_EQ(util()->ReadIniString(ini, "j2435_cfg", "rxwait"), "10");
  EXPECT_EQ(util()->ReadIni("J2435_CFG", "Empty", ini), "");
  // A missing key, section or file reads as the text "Error", which keeps it apart from a stored
  // empty value.
  EXPECT_EQ(util()->ReadIni("J2435_CFG", "TxWait", ini), "Error");
  EXPECT_EQ(util()->ReadIni("UDS", "UseUDSFilter", ini), "Error");
  EXPECT_EQ(util()->ReadIni("J2435_CFG", "RxWait", dir.file("none.ini")), "Error");
  EXPECT_EQ(testsupport::ReadFile(ini), content);  // nothing written back
}

TEST(Util, LongIniValueIsCut) {
  testsupport::TempDir dir;
  const std::string ini = dir.file("a.ini");
  testsupport::WriteFile(ini, "[S]\nK=" + std::string(400, 'v') + "\n");
  // A 400-character value comes back cut to its first 254 characters.
  EXPECT_EQ(util()->ReadIni("S", "K", ini), std::string(254, 'v'));
}

TEST(Util, EncryptedIniValuesRoundTrip) {
  testsupport::TempDir dir;
  const std::string ini = dir.file("AppConfig.ini");
  const std::string pass = "1A2B3C4D";
  for (const std::string value : {"//Pellwick", "x", "exactly16bytes!!", "//api//example//jsondata"}) {
    ASSERT_TRUE(util()->WriteIni("HTTP_SERVER_DATA", "DataFolder", value, ini, pass, true));
    std::string stored = util()->ReadIni("HTTP_SERVER_DATA", "DataFolder", ini);
    // With the flag set, the stored text is Cipher's encryption of value under pass; plain ReadIni
    // returns that stored text, and both ReadIniDecrypt forms return the original.
    EXPECT_EQ(stored, Cipher::GetInstance()->Encrypt(value, pass, true));
    EXPECT_NE(stored, value);
    EXPECT_EQ(util()->ReadIniDecrypt("HTTP_SERVER_DATA", "DataFolder", ini, pass, true), value);
    EXPECT_EQ(util()->ReadIniDecrypt("HTTP_SERVER_DATA", "DataFolder", ini, pass), value);
  }
  // Flag clear: the text as stored.
  ASSERT_TRUE(util()->WriteIni("TCP", "SSDPort", "1900", ini, "", false));
  // With the flag clear, the stored text is returned without decrypting.
  EXPECT_EQ(util()->ReadIniDecrypt("TCP", "SSDPort", ini, pass, false), "1900");
  // Not base64 (or missing): "Error" with the flag set; the flagless form gives "".
  EXPECT_EQ(util()->ReadIniDecrypt("TCP", "Missing", ini, pass, true), "Error");
  ASSERT_TRUE(util()->WriteIni("TCP", "Bad", "not base64!", ini, "", false));
  EXPECT_EQ(util()->ReadIniDecrypt("TCP", "Bad", ini, pass, true), "Error");
  // Where the flagged form gives "Error", the flagless overload gives the empty text.
  EXPECT_EQ(util()->ReadIniDecrypt("TCP", "Bad", ini, pass), "");
}

TEST(Util, WriteIniReportsFailure) {
  testsupport::TempDir dir;
  // WriteIni creates no missing folders: it returns false and no "no" folder appears.
  EXPECT_FALSE(util()->WriteIni("TCP", "SSDPort", "1900", dir.file("no/folder/Passthru.ini"), "", false));
  EXPECT_FALSE(testsupport::FileExists(dir.file("no")));
  EXPECT_TRUE(util()->WriteIni("TCP", "SSDPort", "1900", dir.file("Passthru.ini"), "", false));
  EXPECT_EQ(util()->ReadIni("TCP", "SSDPort", dir.file("Passthru.ini")), "1900");
}

TEST(Util, IniThroughPropertyTree) {
  testsupport::TempDir dir;
  const std::string ini = dir.file("tree.ini");
  testsupport::WriteFile(ini, "[Old]\nx=1\n");
  ASSERT_TRUE(util()->WriteIniTree(ini, "Section", "Key", "Value"));
  boost::property_tree::ptree tree;
  ASSERT_TRUE(util()->ReadIniTree(ini, tree));
  EXPECT_EQ(tree.get<std::string>("Section.Key"), "Value");
  EXPECT_FALSE(tree.get_child_optional("Old"));  // the whole file was replaced
  // Both tree calls report failure by returning false: on a missing file, or on a missing folder.
  EXPECT_FALSE(util()->ReadIniTree(dir.file("missing.ini"), tree));
  EXPECT_FALSE(util()->WriteIniTree(dir.file("no/folder/x.ini"), "S", "K", "V"));
}

// Released at the library's unload, created again when it is loaded again.
TEST(Util, ReleasedInstanceIsCreatedAgain) {
  // After ReleaseInstance, GetInstance builds a working instance and keeps returning it until the
  // next release.
  ASSERT_NE(CUtil::GetInstance(), nullptr);
  CUtil::ReleaseInstance();
  CUtil* again = CUtil::GetInstance();
  ASSERT_NE(again, nullptr);
  std::vector<std::string> parts;
  again->SplitText("a;b", ";", parts);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(CUtil::GetInstance(), again);
}

TEST(Util, TimeTexts) {
  using testsupport::MatchesShape;
  // Only the shape is checked, since the values follow the clock; '#' matches any digit.
  EXPECT_TRUE(MatchesShape(util()->GetTimeStampText(), "########_##-##-##-###")) << util()->GetTimeStampText();
  EXPECT_TRUE(MatchesShape(util()->GetDateText(), "########"));
  EXPECT_TRUE(MatchesShape(util()->GetDateTimeText(), "####-##-## ##:##:##.###")) << util()->GetDateTimeText();
  EXPECT_TRUE(MatchesShape(util()->GetCTimeText(), "####-##-##.##:##:##")) << util()->GetCTimeText();
  std::string text = "abc";
  // ReverseText works in place on its argument.
  util()->ReverseText(text);
  EXPECT_EQ(text, "cba");
  EXPECT_EQ(util()->GetIdText1(), "");
}

}  // namespace
