// The registry store: a hand-written .reg file read with the Windows
// semantics the code relies on, and writes that keep the rest of the store.
#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "test_files.h"
#include "../support/Timing.h"

namespace {

using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;

// Written by hand in regedit's format: escapes, WOW6432Node spelling, binary
// data continued over lines, a QWORD, the default value, comments, keys out
// of order and one key that only exists through its subkey.
const char kStore[] =
    "Windows Registry Editor Version 5.00\n"
    "\n"
    "; devices\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534]\n"
    "\"Name\"=\"VRX USB\"\n"
    "\"FunctionLibrary\"=\"C:\\\\Program Files\\\\tl\\\\tidelink.dll\"\n"
    "\"Quote\"=\"say \\\"hi\\\"\"\n"
    "\"Enablelog\"=dword:0000000a\n"
    "\"Blob\"=hex:01,02,\\\n"
    "  ff\n"
    "\"Big\"=hex(b):08,07,06,05,04,03,02,01\n"
    "@=\"default text\"\n"
    "\"Empty\"=\"\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\Zeta]\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\alpha]\n"
    "\"x\"=dword:1\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\Mid\\Deep]\n"
    "\"d\"=\"deep\"\n";

// The device key as spelled in kStore, with WOW6432Node and without the root key name.
const char kDev[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

// Builds raw bytes from ints, so values such as 0xff become single chars for comparison with query
// data.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}
// Text data read back includes its terminating NUL, so expected strings get one appended.
std::string Sz(const std::string& text) { return text + std::string(1, '\0'); }

class RegistryTest : public ::testing::Test {
 protected:
  // Each test gets its own store in a fresh folder and points TIDELINK_REGISTRY at it. The mode is
  // 0644 because a group- or other-writable store is refused.
  void SetUp() override {
    store_ = dir_ / "registry.reg";
    setenv("TIDELINK_REGISTRY", store_.c_str(), 1);
    WriteFile(store_, kStore, 0644);
  }
  void TearDown() override { unsetenv("TIDELINK_REGISTRY"); }

  // Opens, queries with a generous buffer and closes.
  LONG Query(const std::string& key, const char* name, DWORD* type, std::string* data) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
    if (rc != ERROR_SUCCESS) return rc;
    BYTE buf[512];
    DWORD cb = sizeof buf;
    rc = RegQueryValueExA(h, name, nullptr, type, buf, &cb);
    if (rc == ERROR_SUCCESS) data->assign(reinterpret_cast<char*>(buf), cb);
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    return rc;
  }

  // The size passed is the text length without a NUL; a query of the same value reports one byte
  // more (5000 written gives 5001).
  LONG SetString(const std::string& key, const char* name, const std::string& text) {
    HKEY h = nullptr;
    LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_WRITE, &h);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>(text.size()));
    RegCloseKey(h);
    return rc;
  }

  // Enumerates by index until ERROR_NO_MORE_ITEMS; any other code is recorded as a failure and
  // ends the loop. The returned length must equal the name length without its NUL.
  std::vector<std::string> SubkeysOf(HKEY h) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      char name[256];
      DWORD cch = sizeof name;
      const LONG rc = RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      EXPECT_EQ(rc, ERROR_SUCCESS);
      if (rc != ERROR_SUCCESS) break;
      EXPECT_EQ(cch, std::strlen(name));
      out.push_back(name);
    }
    return out;
  }

  TempDir dir_;
  std::string store_;
};

struct QueryCase {
  const char* label;
  std::string key;
  const char* name;
  LONG rc;
  DWORD type;
  std::string data;
};

TEST_F(RegistryTest, QueriesFollowWindowsSemantics) {
  const std::string plain = "SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534";
  const std::string lower = "software\\wow6432node\\passthrusupport.04.04\\vrx_usb_j2534";
  // Sentinel preset in the type. The cases expect it to survive when a query fails, so a failed
  // query is shown not to write the type.
  const DWORD kUntouched = 0xDEADu;
  // Rules the cases show: keys with and without WOW6432Node are the same key; names compare
  // case-insensitively; doubled and trailing separators are ignored. "Mid" opens (it has a subkey)
  // but has no values, and "VRX_USB" does not match the longer key name.
  const std::vector<QueryCase> cases = {
      {"text under the WOW6432Node path", kDev, "Name", ERROR_SUCCESS, REG_SZ, Sz("VRX USB")},
      {"same key without WOW6432Node", plain, "Name", ERROR_SUCCESS, REG_SZ, Sz("VRX USB")},
      {"key and value names in another case", lower, "NAME", ERROR_SUCCESS, REG_SZ,
       Sz("VRX USB")},
      {"doubled separators", "SOFTWARE\\\\PassThruSupport.04.04\\VRX_USB_J2534\\", "Name",
       ERROR_SUCCESS, REG_SZ, Sz("VRX USB")},
      {"backslash escapes", kDev, "FunctionLibrary", ERROR_SUCCESS, REG_SZ,
       Sz("C:\\Program Files\\tl\\tidelink.dll")},
      {"quote escapes", kDev, "Quote", ERROR_SUCCESS, REG_SZ, Sz("say \"hi\"")},
      {"dword, little-endian", kDev, "Enablelog", ERROR_SUCCESS, REG_DWORD,
       Bytes({0x0a, 0, 0, 0})},
      {"hex continued over lines", kDev, "Blob", ERROR_SUCCESS, REG_BINARY,
       Bytes({1, 2, 0xff})},
      {"hex(b) qword", kDev, "Big", ERROR_SUCCESS, REG_QWORD, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"default value by empty name", kDev, "", ERROR_SUCCESS, REG_SZ, Sz("default text")},
      {"default value by NULL name", kDev, nullptr, ERROR_SUCCESS, REG_SZ, Sz("default text")},
      {"empty text", kDev, "Empty", ERROR_SUCCESS, REG_SZ, Sz("")},
      {"short dword form", "SOFTWARE\\PassThruSupport.04.04\\alpha", "x", ERROR_SUCCESS,
       REG_DWORD, Bytes({1, 0, 0, 0})},
      {"missing value leaves type untouched", kDev, "Absent", ERROR_FILE_NOT_FOUND, kUntouched,
       ""},
      {"key existing only through its subkey has no values",
       "SOFTWARE\\PassThruSupport.04.04\\Mid", "d", ERROR_FILE_NOT_FOUND, kUntouched, ""},
      {"missing key", "SOFTWARE\\PassThruSupport.04.04\\Nope", "Name", ERROR_FILE_NOT_FOUND,
       kUntouched, ""},
      {"prefix of a key name is not the key", "SOFTWARE\\PassThruSupport.04.04\\VRX_USB",
       "Name", ERROR_FILE_NOT_FOUND, kUntouched, ""},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.label);
    DWORD type = kUntouched;
    std::string data;
    EXPECT_EQ(Query(c.key, c.name, &type, &data), c.rc);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(data, c.data);
  }
}

TEST_F(RegistryTest, CrLfStoreReadsTheSame) {
  // Each "\n" becomes "\r\n", including the one after the backslash that continues Blob's hex over
  // two lines, so the continuation must still join.
  std::string crlf;
  for (char ch : std::string(kStore)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  WriteFile(store_, crlf, 0644);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Query(kDev, "Blob", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Bytes({1, 2, 0xff}));
  ASSERT_EQ(Query(kDev, "Quote", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Sz("say \"hi\""));
}

TEST_F(RegistryTest, RegeditUtf16ExportsAndRemovalLines) {
  // regedit's own exports are UTF-16LE with a byte order mark.
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string(kStore)) {
    utf16 += ch;
    utf16 += '\0';
  }
  WriteFile(store_, utf16, 0644);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Query(kDev, "FunctionLibrary", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Sz("C:\\Program Files\\tl\\tidelink.dll"));

  // "[-KEY]" removes a key with its subkeys, "Name"=- removes a value.
  WriteFile(store_,
            std::string(kStore) +
                "\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\Mid]\n"
                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\PassThruSupport.04.04\\VRX_USB_J2534]\n"
                "\"Quote\"=-\n",
            0644);
  // After "[-...Mid]" both Mid and its subkey Deep are gone. "Quote"=- removed just that value,
  // and other values of the key remain.
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\Mid", 0, KEY_READ,
                          &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(kDev, "Quote", &type, &data), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(kDev, "Name", &type, &data), ERROR_SUCCESS);
}

TEST_F(RegistryTest, BufferSizesAndSizeQueries) {
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_SUCCESS);

  // "VRX USB" needs 8 bytes with its NUL: 7 or fewer give 234 and the size.
  for (DWORD size : {0u, 1u, 4u, 7u}) {
    SCOPED_TRACE(size);
    BYTE buf[16];
    std::memset(buf, 'z', sizeof buf);
    DWORD cb = size;
    DWORD type = 0;
    EXPECT_EQ(RegQueryValueExA(h, "Name", nullptr, &type, buf, &cb), ERROR_MORE_DATA);
    EXPECT_EQ(cb, 8u);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(buf[size], 'z');  // nothing written past the buffer
  }
  // Exactly 8 bytes fit the text with its NUL.
  BYTE buf[8];
  DWORD cb = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(h, "Name", nullptr, nullptr, buf, &cb), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "VRX USB");

  // No buffer: type and size only.
  DWORD type = 0;
  cb = 0;
  // A null data pointer with size 0 is a size query: it succeeds with the type and the 8 bytes of
  // the QWORD.
  EXPECT_EQ(RegQueryValueExA(h, "Big", nullptr, &type, nullptr, &cb), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_QWORD);
  EXPECT_EQ(cb, 8u);
  // A buffer without a size is refused.
  EXPECT_EQ(RegQueryValueExA(h, "Big", nullptr, &type, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);

  // A 5000-byte text cannot be read into 4096 bytes.
  ASSERT_EQ(SetString(kDev, "Long", std::string(5000, 'L')), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_SUCCESS);
  std::vector<BYTE> big(4096);
  cb = static_cast<DWORD>(big.size());
  type = REG_DWORD;
  EXPECT_EQ(RegQueryValueExA(h, "Long", nullptr, &type, big.data(), &cb), ERROR_MORE_DATA);
  EXPECT_EQ(cb, 5001u);
  EXPECT_EQ(type, REG_SZ);
  RegCloseKey(h);
}

TEST_F(RegistryTest, MissingKeysAndBadHandles) {
  // Preset to a non-null value so the check below shows a failed open resets the handle to
  // nullptr.
  HKEY h = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(h, nullptr);
  // Only HKEY_LOCAL_MACHINE has keys here.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);
  // A missing store has no keys.
  setenv("TIDELINK_REGISTRY", (dir_ / "absent.reg").c_str(), 1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(testfiles::Exists(dir_ / "absent.reg"));

  DWORD type = 0;
  EXPECT_EQ(RegQueryValueExA(nullptr, "x", nullptr, &type, nullptr, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  // Closing the predefined root key is accepted as a no-op success, unlike a null handle.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryTest, EnumerationIsStableAndCaseInsensitivelyOrdered) {
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04", 0,
                          KEY_READ, &h),
            ERROR_SUCCESS);
  // The file lists VRX_USB_J2534, Zeta, alpha, then Mid\Deep, but enumeration sorts
  // case-insensitively. Mid is listed though it exists only through Deep, and the plain-path keys
  // appear under the WOW6432Node spelling.
  const std::vector<std::string> expected = {"alpha", "Mid", "VRX_USB_J2534", "Zeta"};
  EXPECT_EQ(SubkeysOf(h), expected);
  EXPECT_EQ(SubkeysOf(h), expected);  // same order again

  char name[8];
  // 8 chars cannot hold the 13-char name plus its NUL, so index 2 gives ERROR_MORE_DATA.
  DWORD cch = sizeof name;  // "VRX_USB_J2534" does not fit
  EXPECT_EQ(RegEnumKeyExA(h, 2, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  cch = sizeof name;
  // Index 4 equals the number of subkeys, so it is past the end.
  EXPECT_EQ(RegEnumKeyExA(h, 4, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
  RegCloseKey(h);

  // The root key lists SOFTWARE once, though the file spells it two ways.
  EXPECT_EQ(SubkeysOf(HKEY_LOCAL_MACHINE), std::vector<std::string>{"SOFTWARE"});

  // Values come in stored order.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_SUCCESS);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char vname[64];
    DWORD vcch = sizeof vname;
    DWORD type = 0;
    BYTE data[64];
    DWORD cb = sizeof data;
    const LONG rc = RegEnumValueA(h, i, vname, &vcch, nullptr, &type, data, &cb);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(vcch, std::strlen(vname));
    names.push_back(vname);
  }
  // Stored order, not sorted; the default value appears as an empty name at its place in the file.
  const std::vector<std::string> expectedValues = {"Name", "FunctionLibrary", "Quote", "Enablelog",
                                                   "Blob", "Big", "", "Empty"};
  EXPECT_EQ(names, expectedValues);
  // 3 chars cannot hold "Name" plus its NUL.
  char shortName[3];
  DWORD shortCch = sizeof shortName;
  EXPECT_EQ(RegEnumValueA(h, 0, shortName, &shortCch, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
  RegCloseKey(h);
}

// The store names libraries that get loaded: one that another user owns,
// or that lies in a folder others may write (unless it is sticky), is
// refused, and the reason is said.
TEST_F(RegistryTest, StoreOfAnotherUserOrInAnOpenFolderIsRefused) {
  // owner (uid_t)-1 leaves the file's owner unchanged; folderMode is applied after the file is
  // written; reason is the text expected on standard error when the store is refused.
  struct Case {
    const char* name;
    uid_t owner;         // (uid_t)-1: keep
    mode_t folderMode;
    bool refused;
    const char* reason;
  } cases[] = {
      {"own store, closed folder", (uid_t)-1, 0755, false, ""},
      {"folder others may write", (uid_t)-1, 0777, true, "which group or others may write"},
      {"folder the group may write", (uid_t)-1, 0775, true, "which group or others may write"},
      {"sticky folder", (uid_t)-1, 01777, false, ""},
      {"owned by another user", 65534, 0755, true, "is owned by user 65534, neither root nor this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_ / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/registry.reg";
    WriteFile(path, kStore, 0644);
    // Giving the file to another uid needs root; without it the case is reported as not run and
    // skipped.
    if (c.owner != (uid_t)-1 && ::chown(path.c_str(), c.owner, (gid_t)-1) != 0) {
      std::printf("not run (needs root): %s\n", c.name);
      continue;
    }
    ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
    setenv("TIDELINK_REGISTRY", path.c_str(), 1);
    testing::internal::CaptureStderr();
    HKEY h = nullptr;
    const LONG open = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h);
    if (open == ERROR_SUCCESS) RegCloseKey(h);
    // Both a read and a write are tried, because a refused store must reject both and, as checked
    // below, be left byte for byte as written.
    const LONG write = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0,
                                       KEY_ALL_ACCESS, nullptr, &h, nullptr);
    if (write == ERROR_SUCCESS) RegCloseKey(h);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.refused) {
      EXPECT_EQ(open, ERROR_FILE_NOT_FOUND);
      EXPECT_EQ(write, ERROR_ACCESS_DENIED);
      EXPECT_NE(err.find("registry store " + path + " "), std::string::npos) << err;
      EXPECT_NE(err.find(c.reason), std::string::npos) << err;
      EXPECT_NE(err.find("; refusing to use it"), std::string::npos) << err;
      EXPECT_EQ(ReadFile(path), kStore);
    } else {
      EXPECT_EQ(open, ERROR_SUCCESS);
      EXPECT_EQ(write, ERROR_SUCCESS);
      EXPECT_EQ(err, "");
    }
  }
  // A new store is not created in a folder others may write either.
  const std::string open = dir_ / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  // chmod after mkdir, because the mode given to mkdir is reduced by the umask.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  setenv("TIDELINK_REGISTRY", (open + "/registry.reg").c_str(), 1);
  testing::internal::CaptureStderr();
  HKEY h = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            ERROR_ACCESS_DENIED);
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(testfiles::Exists(open + "/registry.reg"));
}

// The lock file of the writers is the writer's alone (0600, also when an
// older one was open to all), and a lock that someone never lets go of
// makes a write fail after a bounded wait instead of hanging it.
TEST_F(RegistryTest, LockFileIsPrivateAndItsWaitBounded) {
  const std::string lock = store_ + ".lock";
  // A lock left open to all; the chmod makes its mode 0666 whatever the umask did.
  WriteFile(lock, "", 0666);
  ::chmod(lock.c_str(), 0666);
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  const DWORD one = 1;
  EXPECT_EQ(RegSetValueExA(h, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  // The write tightened the existing lock file to 0600. After the unlink, the next write creates a
  // fresh lock with 0600 too.
  EXPECT_EQ(testfiles::ModeOf(lock), 0600u);
  ::unlink(lock.c_str());
  EXPECT_EQ(RegSetValueExA(h, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(testfiles::ModeOf(lock), 0600u);

  // Only root can switch to another uid. The child exits 0 when the open fails with EACCES, 1 when
  // it opens or fails otherwise, and 2 when it cannot drop to uid 65534.
  if (::geteuid() == 0) {
    // Another user cannot even open it, so cannot hold it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(::open(lock.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // Someone holds the lock and never lets go: the write gives up.
  const int holder = ::open(lock.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // A shared flock on this process's own descriptor, held for the whole write, so the write's wait
  // for the lock must end in ERROR_TIMEOUT.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const DWORD two = 2;
  EXPECT_EQ(RegSetValueExA(h, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
            ERROR_TIMEOUT);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // At least 4 seconds of waiting, and less than 4 seconds plus a load-scaled slack.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(4) + testsupport::Slack(std::chrono::seconds(4)));  // lower bound exact, upper load-scaled
  ::close(holder);
  // With the holder's descriptor closed, its lock is released and the same write succeeds.
  EXPECT_EQ(RegSetValueExA(h, "N", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&two), 4),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

TEST_F(RegistryTest, StoreWritableByGroupOrOthersIsRefused) {
  std::string path;
  // 0664 lets the group write, 0646 others, and 0666 both. std::to_string prints the mode in
  // decimal, so the files are open436.reg, open422.reg and open438.reg.
  for (mode_t mode : {0664, 0646, 0666}) {
    SCOPED_TRACE(mode);
    path = dir_ / ("open" + std::to_string(mode) + ".reg");
    WriteFile(path, kStore, mode);
    setenv("TIDELINK_REGISTRY", path.c_str(), 1);
    testing::internal::CaptureStderr();
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // Writing does not replace a refused store either.
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_ACCESS_DENIED);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("registry store " + path +
                       " is writable by group or others; refusing to use it"),
              std::string::npos)
        << err;
    EXPECT_EQ(ReadFile(path), kStore);
  }
  // The same file with mode 0640 is used.
  ::chmod(path.c_str(), 0640);
  // path still names the last file, open438.reg, now at 0640, so only the mode decided the
  // refusal.
  HKEY h = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
}

TEST_F(RegistryTest, WritesKeepTheRestOfTheStore) {
  const std::string before = ReadFile(store_);
  // Writing under a missing key fails and creates nothing.
  EXPECT_EQ(SetString("SOFTWARE\\PassThruSupport.04.04\\Nope", "x", "1"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ReadFile(store_), before);

  // A read-only handle cannot write.
  HKEY h = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_SUCCESS);
  const DWORD one = 1;
  // A handle opened with KEY_READ is refused writes with ERROR_ACCESS_DENIED.
  EXPECT_EQ(RegSetValueExA(h, "Enablelog", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(h);

  // Texts that need escaping or cannot sit on one line round-trip exactly.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"Logfile2534", "C:\\logs\\j2534.log"},
      {"Quoted \"name\"", "a \"quoted\" \\ text\\"},
      {"Lines", "first\r\nsecond\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Injected]"},
      {"Enablelog", "now a text"},
  };
  // The names and values cover a quoted name, escaped quotes and backslashes including a trailing
  // one, CR and LF, and a line that would read as a key header. Enablelog changes from dword to
  // text.
  for (const auto& t : texts) ASSERT_EQ(SetString(kDev, t.first.c_str(), t.second), ERROR_SUCCESS);
  for (const auto& t : texts) {
    SCOPED_TRACE(t.first);
    DWORD type = 0;
    std::string data;
    ASSERT_EQ(Query(kDev, t.first.c_str(), &type, &data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, Sz(t.second));
  }
  // The line break did not create a key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Injected", 0, KEY_READ, &h),
            ERROR_FILE_NOT_FOUND);

  // Everything else is still there, and the file keeps its spelling, mode
  // and has no temporary files beside it.
  DWORD type = 0;
  std::string data;
  EXPECT_EQ(Query(kDev, "Blob", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Bytes({1, 2, 0xff}));
  EXPECT_EQ(Query(kDev, "Big", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(Query("SOFTWARE\\PassThruSupport.04.04\\Mid\\Deep", "d", &type, &data), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04", 0, KEY_READ, &h),
            ERROR_SUCCESS);
  // The keys are listed through the plain path although VRX_USB_J2534 is written under the
  // WOW6432Node spelling.
  EXPECT_EQ(SubkeysOf(h), (std::vector<std::string>{"alpha", "Mid", "VRX_USB_J2534", "Zeta"}));
  RegCloseKey(h);
  const std::string after = ReadFile(store_);
  EXPECT_EQ(after.rfind("Windows Registry Editor Version 5.00\n", 0), 0u);
  // The key header keeps the WOW6432Node spelling it had in the file.
  EXPECT_NE(after.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\"
                       "VRX_USB_J2534]"),
            std::string::npos);
  // The rewrite keeps mode 0644, and the folder listing below allows only the store and its lock
  // file.
  EXPECT_EQ(testfiles::ModeOf(store_), 0644u);
  for (const std::string& n : TempDir::List(dir_.path())) {
    EXPECT_TRUE(n == "registry.reg" || n == "registry.reg.lock") << n;
  }
}

TEST_F(RegistryTest, CreateDeleteAndSnapshots) {
  HKEY h = nullptr;
  DWORD disp = 0;
  // The missing parent New is created along with Leaf, and the disposition is REG_CREATED_NEW_KEY.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\New\\Leaf", 0,
                            nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  const DWORD v = 7;
  EXPECT_EQ(RegSetValueExA(h, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4),
            ERROR_SUCCESS);
  RegCloseKey(h);
  // Lower case and the WOW6432Node spelling still find the New just created, so the key is opened,
  // not created.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "software\\wow6432node\\passthrusupport.04.04\\new",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, &disp),
            ERROR_SUCCESS);
  EXPECT_EQ(disp, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  RegCloseKey(h);

  // A handle keeps the store as it was at its open.
  HKEY old = nullptr;
  // Opened before the rename; the query through it still sees "VRX USB", while a new open sees
  // "Renamed".
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &old), ERROR_SUCCESS);
  ASSERT_EQ(SetString(kDev, "Name", "Renamed"), ERROR_SUCCESS);
  BYTE buf[32];
  DWORD cb = sizeof buf;
  ASSERT_EQ(RegQueryValueExA(old, "Name", nullptr, nullptr, buf, &cb), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "VRX USB");
  RegCloseKey(old);
  DWORD type = 0;
  std::string data;
  ASSERT_EQ(Query(kDev, "Name", &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(data, Sz("Renamed"));

  // Values are deleted one by one; a missing one gives 2.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_ALL_ACCESS, &h), ERROR_SUCCESS);
  // Value names match case-insensitively, so "quote" deletes Quote. The second delete finds
  // nothing and gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(RegDeleteValueA(h, "quote"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(h, "Quote"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(h);
  EXPECT_EQ(Query(kDev, "Quote", &type, &data), ERROR_FILE_NOT_FOUND);

  // A key with subkeys is only removed as a tree; its parent stays.
  const char* newKey = "SOFTWARE\\PassThruSupport.04.04\\New";
  // New still has the subkey Leaf, so RegDeleteKeyA refuses it; once Leaf is deleted, New itself
  // remains.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, newKey), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\New\\Leaf"),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, newKey, 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  // Deleting the only subkey of Mid leaves Mid in place.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\Mid\\Deep"),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\PassThruSupport.04.04\\Mid", 0, KEY_READ,
                          &h),
            ERROR_SUCCESS);
  RegCloseKey(h);
  // Deleting the tree through the WOW6432Node spelling also removes the keys written under the
  // plain spelling, such as kDev. SOFTWARE stays.
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04"),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDev, 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &h), ERROR_SUCCESS);
  RegCloseKey(h);
  EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope"), ERROR_FILE_NOT_FOUND);
  // An empty subkey path names the root key itself, which cannot be deleted.
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

// The store holds settings such as the encrypted MQTT connection text: a
// new one is readable by its owner only.
TEST_F(RegistryTest, NewStoreGetsMode0600WhateverTheUmask) {
  const std::string path = dir_ / "etc/tidelink/registry.reg";
  setenv("TIDELINK_REGISTRY", path.c_str(), 1);
  // umask 0 so the modes checked below are the ones the code sets, not the result of masking; it
  // is restored right after the create.
  const mode_t old = ::umask(0);
  HKEY h = nullptr;
  const LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &h, nullptr);
  ::umask(old);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  RegCloseKey(h);
  // The new store gets 0600, and its missing parent folders etc/tidelink are created with 0755.
  EXPECT_EQ(testfiles::ModeOf(path), 0600u);
  EXPECT_EQ(testfiles::ModeOf(dir_ / "etc/tidelink"), 0755u);
  // A new store holds only the header, a blank line, the created key's header and a blank line.
  EXPECT_EQ(ReadFile(path), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\n");
}

TEST(RegistryPath, EnvironmentOrDefault) {
  unsetenv("TIDELINK_REGISTRY");
  // With the variable unset, the fixed default path is used.
  EXPECT_EQ(plat::RegistryStorePath(), "/etc/tidelink/registry.reg");
  setenv("TIDELINK_REGISTRY", "/tmp/elsewhere.reg", 1);
  EXPECT_EQ(plat::RegistryStorePath(), "/tmp/elsewhere.reg");
  unsetenv("TIDELINK_REGISTRY");
}

}  // namespace
