// Profile (INI) functions: reads as GetPrivateProfileStringA gives them, and
// writes that change only the line concerned.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "test_files.h"

namespace {

using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;

// Each line feeds at least one read case: padded name and value, quoting variants, '=' inside a
// value, an empty value, a commented-out key, a leading minus, trailing letters, and RxWait in
// both sections with different values.
const char kIni[] =
    "; settings of the adapter\n"
    "[J2435_CFG]\n"
    "RxWait=100\n"
    "  TxWait  =   250 ms   \n"
    "Quoted=\"  keep inner blanks  \"\n"
    "Single='single'\n"
    "Unbalanced=\"half'\n"
    "OnlyQuote=\"\n"
    "Equation=a=b=c\n"
    "Empty=\n"
    "; Hidden=1\n"
    "Negative= -7\n"
    "Trailing=12abc\n"
    "\n"
    "[USBSER]\n"
    "baudrate=115200\n"
    "RxWait=999\n";

struct ReadCase {
  const char* label;
  const char* section;
  const char* key;
  const char* def;
  // Buffer size in characters handed to GetPrivateProfileStringA, including room for the NUL.
  DWORD size;
  std::string expect;
};

class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_ / "Passthru.ini";
    WriteFile(file_, kIni);
  }
  // Fills size + 1 chars with 'z' and passes only size, so the extra char is a guard. The return
  // must equal the string length (the NUL is not counted). An empty file argument means the
  // fixture's file.
  std::string Read(const char* section, const char* key, const char* def, DWORD size = 255,
                   const std::string& file = "") {
    std::vector<char> buf(size + 1, 'z');
    const DWORD n = GetPrivateProfileStringA(section, key, def, buf.data(), size,
                                             (file.empty() ? file_ : file).c_str());
    EXPECT_EQ(n, std::strlen(buf.data()));
    EXPECT_EQ(buf[size], 'z');  // nothing written past the buffer
    return buf.data();
  }
  TempDir dir_;
  std::string file_;
};

TEST_F(IniTest, ReadsFollowProfileSemantics) {
  // Size cases, traced: with size 4, "115200" keeps 3 chars, "115", and returns 3. With size 1
  // only the NUL fits. The default is cut the same way, so "Error" with size 3 gives "Er".
  const std::vector<ReadCase> cases = {
      {"plain value", "J2435_CFG", "RxWait", "d", 255, "100"},
      {"names compare case-insensitively", "j2435_cfg", "RXWAIT", "d", 255, "100"},
      {"blanks around name and value trimmed", "J2435_CFG", "TxWait", "d", 255, "250 ms"},
      {"one pair of double quotes removed", "J2435_CFG", "Quoted", "d", 255,
       "  keep inner blanks  "},
      {"single quotes removed", "J2435_CFG", "Single", "d", 255, "single"},
      {"unbalanced quotes kept", "J2435_CFG", "Unbalanced", "d", 255, "\"half'"},
      {"a lone quote kept", "J2435_CFG", "OnlyQuote", "d", 255, "\""},
      {"split at the first '='", "J2435_CFG", "Equation", "d", 255, "a=b=c"},
      {"empty value is not the default", "J2435_CFG", "Empty", "d", 255, ""},
      {"comment line is no key", "J2435_CFG", "; Hidden", "d", 255, "d"},
      {"key of another section", "J2435_CFG", "baudrate", "d", 255, "d"},
      {"same key name in another section", "USBSER", "RxWait", "d", 255, "999"},
      {"missing key", "USBSER", "Missing", "Error", 255, "Error"},
      {"missing section", "TCP", "SSDPort", "Error", 255, "Error"},
      {"NULL default reads empty", "TCP", "SSDPort", nullptr, 255, ""},
      {"default loses trailing blanks", "TCP", "SSDPort", "1900  ", 255, "1900"},
      {"value cut to size - 1", "USBSER", "baudrate", "d", 4, "115"},
      {"size 1 leaves only the NUL", "USBSER", "baudrate", "d", 1, ""},
      {"default cut too", "TCP", "x", "Error", 3, "Er"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Read(c.section, c.key, c.def, c.size), c.expect);
  }
  // Neither a missing file nor a missing folder is an error: the default comes back.
  EXPECT_EQ(Read("J2435_CFG", "RxWait", "Error", 255, dir_ / "missing.ini"), "Error");
  EXPECT_EQ(Read("J2435_CFG", "RxWait", "Error", 255, dir_ / "nofolder/x.ini"), "Error");
  EXPECT_EQ(ReadFile(file_), kIni);  // reading never writes
}

TEST_F(IniTest, CrLfAndBomFilesReadTheSame) {
  // Prefixes the byte order mark and turns each "\n" into "\r\n". Trimming and quote removal must
  // not see the CR as part of the value.
  std::string crlf = "\xEF\xBB\xBF";
  for (char ch : std::string(kIni)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  WriteFile(file_, crlf);
  EXPECT_EQ(Read("J2435_CFG", "TxWait", "d"), "250 ms");
  EXPECT_EQ(Read("USBSER", "RxWait", "d"), "999");
  EXPECT_EQ(Read("j2435_cfg", "Quoted", "d"), "  keep inner blanks  ");
}

// Leading digits are parsed and the rest ignored: "12abc" gives 12, and " -7" gives -7 as a UINT.
// A value with no leading digit gives 0, but an empty value or a missing key or file gives the
// default.
TEST_F(IniTest, IntegerReads) {
  const char* f = file_.c_str();
  EXPECT_EQ(GetPrivateProfileIntA("USBSER", "baudrate", 9600, f), 115200u);
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "Negative", 5, f), static_cast<UINT>(-7));
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "Trailing", 5, f), 12u);
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "Single", 5, f), 0u);
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "Empty", 5, f), 5u);
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "Missing", 1900, f), 1900u);
  EXPECT_EQ(GetPrivateProfileIntA("J2435_CFG", "RxWait", 1, (dir_ / "none.ini").c_str()), 1u);
}

struct WriteCase {
  const char* label;
  std::string before;  // "" = no file
  const char* section;
  const char* key;
  const char* value;
  std::string after;
};

// Shows the rewrite rules. A replaced line is rewritten as name=value with no blanks but keeps the
// stored spelling ("x", not "X") and its place. A new key goes after the section's last non-blank
// line. A new section is preceded by a blank line. Line endings follow the file, and a missing
// final line ending is added.
TEST_F(IniTest, WritesChangeOnlyTheirLine) {
  const std::string base =
      "; head comment\n"
      "[A]\n"
      "x = 1\n"
      "; about y\n"
      "y=2\n"
      "\n"
      "[B]\n"
      "z=3\n";
  const std::vector<WriteCase> cases = {
      {"replace keeps the key's place and spelling", base, "a", "X", "10",
       "; head comment\n[A]\nx=10\n; about y\ny=2\n\n[B]\nz=3\n"},
      {"new key after the section's last line", base, "A", "w", "4",
       "; head comment\n[A]\nx = 1\n; about y\ny=2\nw=4\n\n[B]\nz=3\n"},
      {"new section at the end", base, "C", "k", "v", base + "\n[C]\nk=v\n"},
      {"value NULL deletes the key", base, "A", "x", nullptr,
       "; head comment\n[A]\n; about y\ny=2\n\n[B]\nz=3\n"},
      {"key NULL deletes the section", base, "B", nullptr, nullptr,
       "; head comment\n[A]\nx = 1\n; about y\ny=2\n\n"},
      {"deleting what is missing changes nothing", base, "Q", "x", nullptr, base},
      {"value with blanks and '=' written as given", base, "B", "z", " a=b ",
       "; head comment\n[A]\nx = 1\n; about y\ny=2\n\n[B]\nz= a=b \n"},
      {"CRLF file keeps CRLF", "[A]\r\nx=1\r\n", "A", "y", "2", "[A]\r\nx=1\r\ny=2\r\n"},
      {"CRLF file, new section", "[A]\r\nx=1\r\n", "B", "y", "2",
       "[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n"},
      {"last line without a line ending", "[A]\nx=1", "A", "y", "2", "[A]\nx=1\ny=2\n"},
      {"new file gets LF", "", "USBSER", "baudrate", "115200", "[USBSER]\nbaudrate=115200\n"},
  };
  // Each case writes its own file w0.ini, w1.ini, ..., so case index 6 (value with blanks and '=')
  // is in w6.ini and is read back further down.
  int n = 0;
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir_ / ("w" + std::to_string(n++) + ".ini");
    // An empty "before" means no file, so the call must create it.
    if (!c.before.empty()) WriteFile(path, c.before);
    EXPECT_EQ(WritePrivateProfileStringA(c.section, c.key, c.value, path.c_str()), TRUE);
    EXPECT_EQ(ReadFile(path), c.after);
  }
  // Deleting from a file that does not exist does not create it.
  const std::string none = dir_ / "none.ini";
  EXPECT_EQ(WritePrivateProfileStringA("A", "x", nullptr, none.c_str()), TRUE);
  EXPECT_EQ(WritePrivateProfileStringA("A", nullptr, nullptr, none.c_str()), TRUE);
  EXPECT_FALSE(testfiles::Exists(none));

  // The written value reads back through the read function.
  const std::string path = dir_ / "w6.ini";
  std::vector<char> buf(64);
  // The value stored as "z= a=b " reads back trimmed to "a=b", so a written value is not
  // round-trip exact when it has outer blanks.
  GetPrivateProfileStringA("B", "z", "d", buf.data(), 64, path.c_str());
  EXPECT_STREQ(buf.data(), "a=b");
}

TEST_F(IniTest, WriteKeepsModeAndLeavesNoTemporaryFiles) {
  ::chmod(file_.c_str(), 0600);
  // The mode is set to 0600 first so the check below shows the rewrite kept it.
  ASSERT_EQ(WritePrivateProfileStringA("J2435_CFG", "RxWait", "200", file_.c_str()), TRUE);
  EXPECT_EQ(Read("J2435_CFG", "RxWait", "d"), "200");
  EXPECT_EQ(testfiles::ModeOf(file_), 0600u);
  // Only the INI file and its lock file may remain; any other name is a leftover temporary file.
  for (const std::string& name : TempDir::List(dir_.path())) {
    EXPECT_TRUE(name == "Passthru.ini" || name == "Passthru.ini.lock") << name;
  }
  // Only the one line changed.
  std::string expected = kIni;
  // 10 is the length of "RxWait=100", which the new line replaces in place.
  expected.replace(expected.find("RxWait=100"), 10, "RxWait=200");
  EXPECT_EQ(ReadFile(file_), expected);
}

TEST_F(IniTest, FailedWritesReportFalse) {
  // The folder is not created.
  const std::string noFolder = dir_ / "missing/Passthru.ini";
  // Cleared before each call so GetLastError shows what this call set.
  SetLastError(0);
  EXPECT_EQ(WritePrivateProfileStringA("A", "k", "v", noFolder.c_str()), FALSE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(testfiles::Exists(dir_ / "missing"));

  // Texts that would add lines or keys are refused, and the file is unchanged.
  struct Bad {
    const char* section;
    const char* key;
    const char* value;
  };
  // In order: a line break in the value, a line break in the section, '=' in the key, a CR in the
  // key, and no section at all.
  for (const Bad& b : {Bad{"A", "k", "v\nInjected=1"}, Bad{"A\n[B", "k", "v"},
                       Bad{"A", "k=x", "v"}, Bad{"A", "k\r", "v"}, Bad{nullptr, "k", "v"}}) {
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA(b.section, b.key, b.value, file_.c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  }
  EXPECT_EQ(ReadFile(file_), kIni);

  // A folder that cannot be written (meaningless for root, who may write anywhere).
  if (::geteuid() != 0) {
    const std::string ro = dir_ / "ro";
    // Mode 0500 lets the owner list the folder but not create files in it.
    ASSERT_EQ(::mkdir(ro.c_str(), 0500), 0);
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("A", "k", "v", (ro + "/x.ini").c_str()), FALSE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  }
}

TEST_F(IniTest, BackslashPathsAreAccepted) {
  // Joins the folder with a backslash, the Windows separator, which the call must accept as '/'.
  const std::string windowsStyle = dir_.path() + "\\Passthru.ini";
  std::vector<char> buf(16);
  GetPrivateProfileStringA("USBSER", "baudrate", "Error", buf.data(), 16, windowsStyle.c_str());
  EXPECT_STREQ(buf.data(), "115200");
}

}  // namespace
