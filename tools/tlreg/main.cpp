// tlreg: creates keys and sets values in the registry store
// ($TIDELINK_REGISTRY, else /etc/tidelink/registry.reg).
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/winapi.h"
#include "tidelink/version.h"

namespace {

// Shown on standard error with exit status 2 when the arguments match no command, and on standard
// output with status 0 for --help.
const char kUsage[] =
    "usage: tlreg [--store FILE] COMMAND ...\n"
    "       tlreg --help | --version\n"
    "  create       KEY                 create KEY (and its parents)\n"
    "  set-string   KEY NAME TEXT       store TEXT as REG_SZ\n"
    "  set-dword    KEY NAME NUMBER     store NUMBER as REG_DWORD (decimal or 0x...)\n"
    "  set-qword    KEY NAME NUMBER     store NUMBER as REG_QWORD\n"
    "  set-binary   KEY NAME HEX        store bytes as REG_BINARY (e.g. 01,02,ff)\n"
    "  delete-value KEY NAME            delete one value\n"
    "  delete-key   KEY                 delete KEY and everything below it\n"
    "  show         [KEY]               print KEY (or the whole store) in .reg form\n"
    "  path                             print the path of the store\n"
    "KEY starts with HKEY_LOCAL_MACHINE (HKLM), HKEY_CURRENT_USER (HKCU),\n"
    "HKEY_CLASSES_ROOT (HKCR) or HKEY_USERS (HKU) and uses '\\' between levels.\n"
    "NAME @ is the key's default value. SET commands create KEY when missing.\n"
    "The store is $TIDELINK_REGISTRY, else /etc/tidelink/registry.reg; a new\n"
    "store is created with mode 0600, readable by its owner only (a missing\n"
    "folder is created with mode 0755). Writers wait at most 5 s for the lock\n"
    "file <store>.lock.\n";

// One accepted spelling pair for a root key; ParseKey matches either name and always reports
// longName, so printed key names use the long form.
struct Root {
  const char* longName;
  const char* shortName;
  HKEY key;
};
// The order of this table is also the order in which "show" without a KEY walks the roots.
const Root kRoots[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM", HKEY_LOCAL_MACHINE},
    {"HKEY_CURRENT_USER", "HKCU", HKEY_CURRENT_USER},
    {"HKEY_CLASSES_ROOT", "HKCR", HKEY_CLASSES_ROOT},
    {"HKEY_USERS", "HKU", HKEY_USERS},
};

// Only the characters of a are upper-cased, so b must already be upper case; the length test first
// keeps the loop inside both strings, and "hklm" matches "HKLM".
bool EqualNoCase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i]))
      return false;
  }
  return true;
}

// Splits "ROOT\rest" into the root handle, its long name and the subkey.
bool ParseKey(const std::string& text, HKEY* root, std::string* rootName, std::string* sub) {
  // With no backslash, bs is npos and substr takes the whole text as the root name;
  // "hkcu\Software\\" gives root HKEY_CURRENT_USER and sub "Software" once trailing backslashes
  // are trimmed, while "HKCU" alone gives an empty sub.
  const size_t bs = text.find('\\');
  const std::string head = text.substr(0, bs);
  for (const Root& r : kRoots) {
    if (EqualNoCase(head, r.longName) || EqualNoCase(head, r.shortName)) {
      *root = r.key;
      *rootName = r.longName;
      *sub = bs == std::string::npos ? std::string() : text.substr(bs + 1);
      while (!sub->empty() && sub->back() == '\\') sub->pop_back();
      return true;
    }
  }
  // Reached only when no root matches; callers turn false into exit status 2 or
  // ERROR_INVALID_PARAMETER.
  std::fprintf(stderr, "tlreg: %s: a key starts with HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, "
               "HKEY_CLASSES_ROOT or HKEY_USERS\n", text.c_str());
  return false;
}

// The cause of a failed registry call, in words (the store's own reason,
// when it refused the file, is printed on standard error before).
std::string ErrorText(LONG code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "key or value not found";
    case ERROR_PATH_NOT_FOUND:
      return "the store's folder cannot be reached (" + plat::RegistryStorePath() + ")";
    case ERROR_ACCESS_DENIED:
      return "access denied (the store " + plat::RegistryStorePath() +
             " or its folder may not be used or written)";
    case ERROR_INVALID_PARAMETER:
      return "invalid key or value name";
    case ERROR_INVALID_DATA:
      return "the store is damaged or too large";
    case ERROR_WRITE_FAULT:
      return "the store could not be read or written";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "out of memory";
    case ERROR_TIMEOUT:
      return "the store is locked by another program (" + plat::RegistryStorePath() +
             ".lock held for more than 5 s); nothing was changed";
    case ERROR_KEY_DELETED:
      return "the key was deleted meanwhile";
    case ERROR_MORE_DATA:
      return "a value is larger than expected";
    default:
      return "the registry call failed for an unknown cause";
  }
}

// Each failed registry call ends here with one line naming what was tried and why, and status 1,
// which keeps it apart from the usage errors that return 2.
int Fail(const std::string& what, LONG code) {
  std::fprintf(stderr, "tlreg: %s: %s\n", what.c_str(), ErrorText(code).c_str());
  return 1;
}

// Signs and leading spaces are refused up front because strtoull would skip spaces and accept "-1"
// by wrapping it to the largest value.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
    return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 reads decimal, 0x hex and leading-zero octal, so "010" is 8.
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  // errno catches overflow, end at the start catches no digits, *end catches trailing text, and
  // max caps the range, so "0x100000000" fails for set-dword.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return false;
  *out = v;
  return true;
}

// Separators ',', ' ' and ':' are dropped before pairing digits, so "01,02,ff", "0102ff" and "01
// 02:ff" all give 01 02 ff; an odd digit count fails, an empty text succeeds with no bytes, and
// bytes are appended to whatever out already holds.
bool ParseHex(const std::string& text, std::vector<BYTE>* out) {
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    // Each pair holds only hex digits, so strtoul converts all of it.
    out->push_back(static_cast<BYTE>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
  }
  return true;
}

// Lower-case pairs joined by commas with none trailing: {0x01, 0xab} gives "01,ab"; buf fits a
// comma, two digits and the NUL.
std::string HexBytes(const BYTE* data, size_t size) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ",%02x", data[i]);
    out += buf;
  }
  return out;
}

std::string FormatValue(const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  // An empty name is the key's default value and prints as @, the same spelling SetValue accepts.
  std::string line = name.empty() ? "@=" : "\"" + plat::RegEscape(name) + "\"=";
  if (type == REG_SZ) {
    std::string text(data.begin(), data.end());
    const size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    // Text is cut at its first NUL; text holding CR or LF falls through to the hex(1) form, since
    // a quoted string here stays on one line.
    if (text.find_first_of("\r\n") == std::string::npos) return line + "\"" + plat::RegEscape(text) + "\"";
  }
  if (type == REG_DWORD && data.size() == 4) {
    // The four bytes are read little-endian: {0x2a,0,0,0} gives "dword:0000002a"; a REG_DWORD of
    // another size falls through to hex.
    const uint32_t v = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                       (static_cast<uint32_t>(data[2]) << 16) |
                       (static_cast<uint32_t>(data[3]) << 24);
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", v);
    return line + buf;
  }
  char prefix[24];
  if (type == REG_BINARY) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    // All other types, REG_QWORD included, print their type number in hex, so REG_QWORD (11) gives
    // "hex(b):".
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(type));
  }
  return line + prefix + HexBytes(data.data(), data.size());
}

// Prints the key and everything below it; false when the key cannot be read.
LONG ShowKey(HKEY parent, const std::string& sub, const std::string& fullName, bool* anything) {
  HKEY key = nullptr;
  // An empty sub passes nullptr, so parent itself is opened again, as for a root.
  LONG rc = RegOpenKeyExA(parent, sub.empty() ? nullptr : sub.c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<std::string> lines;
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(16384);
    DWORD cchName = static_cast<DWORD>(name.size());
    DWORD type = 0;
    DWORD size = 0;
    // This first call passes no data buffer and only learns the value's size in bytes.
    rc = RegEnumValueA(key, i, name.data(), &cchName, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
    std::vector<BYTE> data(size);
    // The first call overwrote cchName with the name's length, so it is reset to the buffer size
    // before the second call.
    cchName = static_cast<DWORD>(name.size());
    rc = RegEnumValueA(key, i, name.data(), &cchName, nullptr, &type, data.data(), &size);
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
    // Trimmed to the size the second call reports, which may be less than the first one gave.
    data.resize(size);
    lines.push_back(FormatValue(std::string(name.data(), cchName), type, data));
  }
  // A name with no backslash is a bare root: its own values get no section and only its subkeys
  // print.
  if (fullName.find('\\') != std::string::npos) {
    std::printf("[%s]\n", fullName.c_str());
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    std::printf("\n");
    *anything = true;
  }
  // All child names are listed before any child is opened, so the listing by index ends before the
  // recursion starts.
  std::vector<std::string> children;
  for (DWORD i = 0;; ++i) {
    std::vector<char> name(16384);
    DWORD cchName = static_cast<DWORD>(name.size());
    rc = RegEnumKeyExA(key, i, name.data(), &cchName, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      RegCloseKey(key);
      return rc;
    }
    children.emplace_back(name.data(), cchName);
  }
  for (const std::string& child : children) {
    // Depth first: each child's section follows its parent's, before the next sibling, e.g.
    // "HKEY_CURRENT_USER\Software" then "HKEY_CURRENT_USER\Software\App".
    rc = ShowKey(key, child, fullName + "\\" + child, anything);
    // A key removed by someone else meanwhile is skipped.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
      RegCloseKey(key);
      return rc;
    }
  }
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

// RegCreateKeyExA creates each missing level of sub and opens the existing ones; an empty sub
// opens the root itself. On success the caller must close key.
LONG OpenForSet(const std::string& keyText, HKEY* key) {
  HKEY root;
  std::string rootName, sub;
  if (!ParseKey(keyText, &root, &rootName, &sub)) return ERROR_INVALID_PARAMETER;
  return RegCreateKeyExA(root, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_WRITE | KEY_READ, nullptr, key, nullptr);
}

int SetValue(const std::string& keyText, const std::string& nameArg, DWORD type,
             const std::vector<BYTE>& data) {
  HKEY key = nullptr;
  LONG rc = OpenForSet(keyText, &key);
  if (rc != ERROR_SUCCESS) return Fail("cannot create " + keyText, rc);
  // "@" becomes the empty name, the default value, matching how FormatValue prints it.
  const std::string name = nameArg == "@" ? std::string() : nameArg;
  rc = RegSetValueExA(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                      static_cast<DWORD>(data.size()));
  // The key is closed before the result is checked, so it is released on both paths.
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return Fail("cannot set " + keyText + " " + nameArg, rc);
  return 0;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --store is recognised only as the first argument; it overwrites any inherited
  // TIDELINK_REGISTRY, which the usage text names as the store path.
  if (args.size() >= 2 && args[0] == "--store") {
    if (args[1].empty()) return Usage();
    setenv("TIDELINK_REGISTRY", args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  // n counts the arguments after the command.
  const size_t n = args.size() - 1;

  // --help and --version act alone: nothing reads or writes the store.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("tlreg %s\n", TIDELINK_VERSION);
    return 0;
  }
  // "path" with extra arguments reaches Usage at the end.
  if (cmd == "path" && n == 0) {
    std::printf("%s\n", plat::RegistryStorePath().c_str());
    return 0;
  }
  // Every command but path names a key first.
  if (n >= 1 && cmd != "path") {
    // The key is checked once before dispatch, so a bad root yields status 2 even when the command
    // or argument count is wrong.
    HKEY root;
    std::string rootName, sub;
    if (!ParseKey(args[1], &root, &rootName, &sub)) return 2;
  }
  if (cmd == "create" && n == 1) {
    HKEY key = nullptr;
    const LONG rc = OpenForSet(args[1], &key);
    if (rc != ERROR_SUCCESS) return Fail("cannot create " + args[1], rc);
    RegCloseKey(key);
    return 0;
  }
  if (cmd == "set-string" && n == 3) {
    // TEXT is stored with a terminating NUL, so "ab" becomes 3 bytes.
    std::vector<BYTE> data(args[3].begin(), args[3].end());
    data.push_back(0);
    return SetValue(args[1], args[2], REG_SZ, data);
  }
  if ((cmd == "set-dword" || cmd == "set-qword") && n == 3) {
    const bool dword = cmd == "set-dword";
    uint64_t v = 0;
    if (!ParseNumber(args[3], dword ? 0xFFFFFFFFull : ~0ull, &v)) {
      std::fprintf(stderr, "tlreg: %s is not a number for %s\n", args[3].c_str(), cmd.c_str());
      return 2;
    }
    // Stored little-endian: set-dword 0x1234 gives 34 12 00 00.
    std::vector<BYTE> data(dword ? 4 : 8);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<BYTE>(v >> (8 * i));
    return SetValue(args[1], args[2], dword ? REG_DWORD : REG_QWORD, data);
  }
  if (cmd == "set-binary" && n == 3) {
    std::vector<BYTE> data;
    if (!ParseHex(args[3], &data)) {
      std::fprintf(stderr, "tlreg: %s is not a list of hex bytes\n", args[3].c_str());
      return 2;
    }
    return SetValue(args[1], args[2], REG_BINARY, data);
  }
  if (cmd == "delete-value" && n == 2) {
    HKEY root;
    std::string rootName, sub;
    if (!ParseKey(args[1], &root, &rootName, &sub)) return 2;
    HKEY key = nullptr;
    // delete-value only opens the key and never creates it; a missing key fails with "key or value
    // not found".
    LONG rc = RegOpenKeyExA(root, sub.c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) return Fail("cannot open " + args[1], rc);
    rc = RegDeleteValueA(key, args[2] == "@" ? "" : args[2].c_str());
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return Fail("cannot delete " + args[1] + " " + args[2], rc);
    return 0;
  }
  if (cmd == "delete-key" && n == 1) {
    HKEY root;
    std::string rootName, sub;
    if (!ParseKey(args[1], &root, &rootName, &sub)) return 2;
    // sub is empty for a bare root such as "HKCU" or "HKCU\", which is refused.
    if (sub.empty()) {
      std::fprintf(stderr, "tlreg: a root key cannot be deleted\n");
      return 2;
    }
    // RegDeleteTreeA removes sub with all its values and subkeys.
    const LONG rc = RegDeleteTreeA(root, sub.c_str());
    if (rc != ERROR_SUCCESS) return Fail("cannot delete " + args[1], rc);
    return 0;
  }
  if (cmd == "show" && n <= 1) {
    bool anything = false;
    // The header is printed before any key is read, so it appears even when the listing then
    // fails.
    std::printf("Windows Registry Editor Version 5.00\n\n");
    if (n == 1) {
      HKEY root;
      std::string rootName, sub;
      if (!ParseKey(args[1], &root, &rootName, &sub)) return 2;
      // The root is rebuilt in its long form: "hkcu\Software" prints as
      // "HKEY_CURRENT_USER\Software".
      const std::string full = sub.empty() ? rootName : rootName + "\\" + sub;
      const LONG rc = ShowKey(root, sub, full, &anything);
      if (rc != ERROR_SUCCESS) return Fail("cannot show " + args[1], rc);
      return 0;
    }
    // All four roots are walked in table order, stopping at the first failure.
    for (const Root& r : kRoots) {
      const LONG rc = ShowKey(r.key, std::string(), r.longName, &anything);
      if (rc != ERROR_SUCCESS) return Fail(std::string("cannot show ") + r.longName, rc);
    }
    return 0;
  }
  // An unknown command or a wrong argument count ends here with status 2.
  return Usage();
}
