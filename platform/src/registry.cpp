// The registry, kept in a text file in regedit's ".reg" format.
//
// Every RegOpenKeyExA / RegCreateKeyExA reads the store file afresh, and the
// handle it returns keeps that content as a snapshot: queries and
// enumerations through the handle see the store as it was at the open (and
// after the handle's own writes). Calls on a predefined root key (e.g.
// HKEY_LOCAL_MACHINE itself) read the file each time.
//
// Writes take an exclusive lock on "<store>.lock", open the store with the
// one file writer (platform/checked_file_writer.h), re-read it from the
// writer's descriptor (never by name again), change it and replace it
// (temporary file, then rename), so another process sees the old or the
// new store, never a part of one.
//
// A key exists when the file names it or a key below it (regedit creates the
// parents of an imported key). SOFTWARE\WOW6432Node\X is the same key as
// SOFTWARE\X; the file keeps the spelling it was written with.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "file_store.h"
#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

namespace {

constexpr size_t kMaxStoreSize = 16u << 20;
constexpr const char* kDefaultStore = "/etc/tidelink/registry.reg";
constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

// ------------------------------------------------------------ data model

struct Value {
  std::string name;  // "" is the default value ("@")
  DWORD type = REG_NONE;
  std::string data;  // REG_SZ: the text without its NUL; others: the raw bytes
};

struct KeyData {
  std::vector<std::string> display;  // components as written, WOW6432Node removed
  bool wow = false;                  // written with SOFTWARE\WOW6432Node
  std::vector<Value> values;
};

// Lower-case path components; [0] is the root key's name.
using Path = std::vector<std::string>;
using Store = std::map<Path, KeyData>;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

struct RootName {
  uintptr_t value;
  const char* name;
};
const RootName kRoots[] = {
    {0x80000000u, "HKEY_CLASSES_ROOT"},
    {0x80000001u, "HKEY_CURRENT_USER"},
    {0x80000002u, "HKEY_LOCAL_MACHINE"},
    {0x80000003u, "HKEY_USERS"},
};

const char* RootNameOf(HKEY key) {
  for (const RootName& r : kRoots) {
    if (reinterpret_cast<uintptr_t>(key) == r.value) return r.name;
  }
  return nullptr;
}

const char* CanonicalRoot(const std::string& name) {
  for (const RootName& r : kRoots) {
    if (EqualNoCase(name, r.name)) return r.name;
  }
  return nullptr;
}

// Splits at '\', dropping empty pieces.
std::vector<std::string> SplitComponents(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t bs = text.find('\\', pos);
    if (bs == std::string::npos) bs = text.size();
    if (bs > pos) out.push_back(text.substr(pos, bs - pos));
    pos = bs + 1;
  }
  return out;
}

// Removes the WOW6432Node level under SOFTWARE; true when there was one.
bool DropWow(std::vector<std::string>* display) {
  if (display->size() >= 3 && EqualNoCase((*display)[1], "SOFTWARE") &&
      EqualNoCase((*display)[2], "WOW6432Node")) {
    display->erase(display->begin() + 2);
    return true;
  }
  return false;
}

Path LowerPath(const std::vector<std::string>& display) {
  Path p;
  p.reserve(display.size());
  for (const std::string& c : display) p.push_back(Lower(c));
  return p;
}

bool HasPrefix(const Path& path, const Path& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool KeyExists(const Store& store, const Path& p) {
  if (p.size() == 1) return true;  // a root key
  auto it = store.lower_bound(p);
  return it != store.end() && HasPrefix(it->first, p);
}

bool HasSubkeys(const Store& store, const Path& p) {
  for (auto it = store.lower_bound(p); it != store.end() && HasPrefix(it->first, p); ++it) {
    if (it->first.size() > p.size()) return true;
  }
  return false;
}

// Direct subkeys in case-insensitive name order, as spelled in the store.
std::vector<std::string> Subkeys(const Store& store, const Path& p) {
  std::vector<std::string> names;
  std::string last;
  for (auto it = store.lower_bound(p); it != store.end() && HasPrefix(it->first, p); ++it) {
    if (it->first.size() <= p.size()) continue;
    const std::string& lower = it->first[p.size()];
    if (!names.empty() && lower == last) continue;
    names.push_back(it->second.display[p.size()]);
    last = lower;
  }
  return names;
}

KeyData& EnsureKey(Store* store, const std::vector<std::string>& display, bool wow) {
  const Path p = LowerPath(display);
  auto it = store->find(p);
  if (it == store->end()) {
    KeyData k;
    k.display = display;
    k.wow = wow;
    it = store->emplace(p, std::move(k)).first;
  }
  return it->second;
}

Value* FindValue(KeyData* key, const std::string& name) {
  for (Value& v : key->values) {
    if (EqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

// Keeps a key's parent in existence after the key is removed (a parent that
// existed only through the removed key becomes a key of its own).
void KeepParent(Store* store, const std::vector<std::string>& display, bool wow) {
  if (display.size() <= 2) return;
  std::vector<std::string> parent(display.begin(), display.end() - 1);
  if (!KeyExists(*store, LowerPath(parent))) EnsureKey(store, parent, wow && parent.size() >= 2);
}

// ------------------------------------------------------------ .reg text

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// UTF-16LE text (regedit's own export encoding) as UTF-8.
std::string Utf16ToUtf8(const std::string& in) {
  std::string out;
  size_t i = 2;  // after the byte order mark
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  };
  while (i + 1 < in.size()) {
    uint32_t u = static_cast<uint8_t>(in[i]) | (static_cast<uint8_t>(in[i + 1]) << 8);
    i += 2;
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < in.size()) {
      const uint32_t lo = static_cast<uint8_t>(in[i]) | (static_cast<uint8_t>(in[i + 1]) << 8);
      if (lo >= 0xDC00 && lo < 0xE000) {
        i += 2;
        u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      }
    }
    put(u);
  }
  return out;
}

// Parses a quoted text with regedit's \\ and \" escapes starting at s[pos]
// == '"'; pos ends after the closing quote. false when it is not closed.
bool ParseQuoted(const std::string& s, size_t* pos, std::string* out) {
  out->clear();
  size_t i = *pos + 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out->push_back(s[i + 1]);
      i += 2;
      continue;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// "01,02,ff" (blanks allowed, a trailing comma too) into bytes.
bool ParseHexBytes(const std::string& s, std::string* out) {
  out->clear();
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) return true;
    const int hi = HexDigit(s[i]);
    const int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) return false;
    if (lo < 0) {
      out->push_back(static_cast<char>(hi));
      ++i;
    } else {
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) return true;
    if (s[i] != ',') return false;
    ++i;
  }
}

// Parses the data after '='. false for a line that is not understood.
bool ParseData(const std::string& d, Value* v, bool* remove) {
  *remove = false;
  if (d == "-") {
    *remove = true;
    return true;
  }
  if (!d.empty() && d[0] == '"') {
    size_t pos = 0;
    v->type = REG_SZ;
    return ParseQuoted(d, &pos, &v->data);
  }
  const std::string ld = Lower(d);
  if (ld.compare(0, 6, "dword:") == 0) {
    const std::string digits = d.substr(6);
    if (digits.empty() || digits.size() > 8) return false;
    uint32_t n = 0;
    for (char c : digits) {
      const int h = HexDigit(c);
      if (h < 0) return false;
      n = n * 16u + static_cast<uint32_t>(h);
    }
    v->type = REG_DWORD;
    v->data.assign(4, '\0');
    for (int b = 0; b < 4; ++b) v->data[b] = static_cast<char>((n >> (8 * b)) & 0xFF);
    return true;
  }
  if (ld.compare(0, 3, "hex") != 0) return false;
  size_t pos = 3;
  DWORD type = REG_BINARY;
  if (pos < ld.size() && ld[pos] == '(') {
    const size_t close = ld.find(')', pos);
    if (close == std::string::npos || close == pos + 1 || close - pos - 1 > 8) return false;
    type = 0;
    for (size_t i = pos + 1; i < close; ++i) {
      const int h = HexDigit(ld[i]);
      if (h < 0) return false;
      type = type * 16u + static_cast<DWORD>(h);
    }
    pos = close + 1;
  }
  if (pos >= ld.size() || ld[pos] != ':') return false;
  std::string bytes;
  if (!ParseHexBytes(d.substr(pos + 1), &bytes)) return false;
  v->type = type;
  if (type == REG_SZ) {
    // Text stored as bytes (how this store writes texts with line breaks).
    const size_t nul = bytes.find('\0');
    v->data = nul == std::string::npos ? bytes : bytes.substr(0, nul);
  } else {
    v->data = std::move(bytes);
  }
  return true;
}

std::string RightTrim(const std::string& s) {
  size_t e = s.size();
  while (e > 0 && (IsBlank(s[e - 1]) || s[e - 1] == '\r')) --e;
  return s.substr(0, e);
}

std::string LeftTrim(const std::string& s) {
  size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return s.substr(b);
}

void ParseStore(const std::string& raw, Store* store) {
  const std::string text = (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF &&
                            static_cast<uint8_t>(raw[1]) == 0xFE)
                               ? Utf16ToUtf8(raw)
                               : raw;
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(RightTrim(text.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0) lines[0].erase(0, 3);

  KeyData* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = LeftTrim(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      current = nullptr;
      const size_t close = line.rfind(']');
      if (close == std::string::npos) continue;
      bool del = false;
      std::string keyText = line.substr(1, close - 1);
      if (!keyText.empty() && keyText[0] == '-') {
        del = true;
        keyText.erase(0, 1);
      }
      std::vector<std::string> display = SplitComponents(keyText);
      if (display.empty() || CanonicalRoot(display[0]) == nullptr) continue;
      display[0] = CanonicalRoot(display[0]);
      const bool wow = DropWow(&display);
      if (del) {
        if (display.size() < 2) continue;  // a root key is never deleted
        const Path p = LowerPath(display);
        for (auto it = store->lower_bound(p); it != store->end() && HasPrefix(it->first, p);) {
          it = store->erase(it);
        }
        continue;
      }
      current = &EnsureKey(store, display, wow);
      continue;
    }
    if (current == nullptr || (line[0] != '"' && line[0] != '@')) continue;
    Value v;
    size_t at = 0;
    if (line[0] == '@') {
      at = 1;
    } else if (!ParseQuoted(line, &at, &v.name)) {
      continue;
    }
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at >= line.size() || line[at] != '=') continue;
    std::string data = LeftTrim(line.substr(at + 1));
    // Binary data may continue over lines ending in '\'.
    if (Lower(data).compare(0, 3, "hex") == 0) {
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        data += LeftTrim(lines[++i]);
      }
    }
    bool remove = false;
    if (!ParseData(data, &v, &remove)) continue;
    if (remove) {
      for (auto it = current->values.begin(); it != current->values.end(); ++it) {
        if (EqualNoCase(it->name, v.name)) {
          current->values.erase(it);
          break;
        }
      }
      continue;
    }
    if (Value* existing = FindValue(current, v.name)) {
      existing->type = v.type;
      existing->data = std::move(v.data);
    } else {
      current->values.push_back(std::move(v));
    }
  }
}

std::string HexList(const std::string& bytes, size_t prefixLength) {
  std::string out;
  size_t column = prefixLength;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<uint8_t>(bytes[i]));
    out += buf;
    column += 2;
    if (i + 1 < bytes.size()) {
      out += ',';
      ++column;
      if (column > 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

std::string SerializeStore(const Store& store) {
  std::string out = std::string(kHeader) + "\n\n";
  for (const auto& entry : store) {
    const KeyData& key = entry.second;
    std::vector<std::string> display = key.display;
    if (key.wow && display.size() >= 2) display.insert(display.begin() + 2, "WOW6432Node");
    out += "[";
    for (size_t i = 0; i < display.size(); ++i) {
      if (i > 0) out += "\\";
      out += display[i];
    }
    out += "]\n";
    for (const Value& v : key.values) {
      std::string line = v.name.empty() ? "@=" : "\"" + plat::RegEscape(v.name) + "\"=";
      if (v.type == REG_SZ && v.data.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        line += "\"" + plat::RegEscape(v.data) + "\"";
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n = 0;
        for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<uint8_t>(v.data[b]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        line += buf;
      } else {
        std::string bytes = v.data;
        if (v.type == REG_SZ) bytes.push_back('\0');
        if (v.type == REG_BINARY) {
          line += "hex:";
        } else {
          char buf[24];
          std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
          line += buf;
        }
        line += HexList(bytes, line.size());
      }
      out += line + "\n";
    }
    out += "\n";
  }
  return out;
}

// ------------------------------------------------------------ the store file

// Reports a refused store once per path and reason, on standard error.
// Writes line to standard error the first time this process meets it.
void WarnOnce(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> warned;
  std::lock_guard<std::mutex> lock(mutex);
  if (warned.insert(line).second) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
  }
}

void WarnRefused(const std::string& path, const std::string& reason) {
  WarnOnce("registry store " + path + " " + reason + "; refusing to use it");
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a folder cannot hold a store that names libraries to load: others may
// put another file in its place. A sticky folder (/tmp) lets nobody replace
// what they do not own. Empty when the folder is fine or does not exist.
std::string UntrustedFolder(const std::string& path) {
  std::vector<std::string> folders{FolderOf(path)};
  char* real = ::realpath(path.c_str(), nullptr);
  if (real != nullptr) {
    const std::string target = FolderOf(real);
    ::free(real);
    if (target != folders[0]) folders.push_back(target);
  }
  for (const std::string& dir : folders) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) continue;
    if ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)
      return "is in folder " + dir + ", which group or others may write";
  }
  return std::string();
}

// Why the store file itself cannot be trusted; empty when it can: owned by
// root or by the effective user, writable by nobody else.
std::string UntrustedStore(const struct stat& st) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid())
    return "is owned by user " + std::to_string(st.st_uid) + ", neither root nor this user";
  if ((st.st_mode & 022) != 0) return "is writable by group or others";
  return std::string();
}

enum class Load { Ok, Absent, Refused, Failed };

// Why the last read of the store for reading failed or was refused (empty
// once a read succeeds or finds no store); see plat::RegistryStoreProblem.
std::mutex g_problemMutex;
std::string g_problem;

void SetStoreProblem(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_problemMutex);
  g_problem = text;
}

// Says once per path and reason on standard error that the store cannot be
// read (a user without read access to a store of mode 0600, say).
void WarnUnreadable(const std::string& path, int error) {
  WarnOnce("tidelink: registry store " + path + " cannot be read: " + std::strerror(error));
}

// Reads and parses the store: from the writer's descriptor when a writer
// is open on it (a read-modify-write), else by its name. On Failed, *err
// holds the Windows error.
Load ReadStore(const std::string& path, Store* store, LONG* err, CCheckedFileWriter* writer = nullptr) {
  store->clear();
  std::string content;
  struct stat st {};
  std::string readReason;
  int e = 0;
  if (writer != nullptr && writer->IsOpen()) {
    e = writer->ReadCurrent(&content, kMaxStoreSize, &st);
    if (e != 0) {
      std::fprintf(stderr, "tidelink: not writing %s: %s\n", path.c_str(), writer->ErrorText().c_str());
    } else if (!writer->Existed()) {
      e = ENOENT;
    }
  } else {
    e = plat::detail::ReadWholeFile(path, &content, kMaxStoreSize, &st, &readReason);
  }
  if (e == ENOENT || e == ENOTDIR) {
    if (writer == nullptr) SetStoreProblem(std::string());
    return Load::Absent;
  }
  if (e == EISDIR || e == plat::kNotRegularFile) {
    // A FIFO or device never holds the reader; it is refused like an
    // untrusted store, and reads as an error.
    const std::string prefix = path + ": ";
    const std::string what = "is " + (readReason.compare(0, prefix.size(), prefix) == 0
                                          ? readReason.substr(prefix.size())
                                          : readReason);
    WarnRefused(path, what);
    *err = static_cast<LONG>(ERROR_ACCESS_DENIED);
    if (writer == nullptr) SetStoreProblem(path + " refused: it " + what);
    return Load::Failed;
  }
  if (e != 0) {
    *err = static_cast<LONG>(e == EACCES || e == EPERM ? ERROR_ACCESS_DENIED
                                                       : plat::detail::ErrorFromErrno(e));
    if (writer == nullptr) {
      WarnUnreadable(path, e);
      SetStoreProblem(path + " cannot be read: " + std::strerror(e));
    }
    return Load::Failed;
  }
  std::string reason = UntrustedStore(st);
  if (reason.empty()) reason = UntrustedFolder(path);
  if (!reason.empty()) {
    WarnRefused(path, reason);
    if (writer == nullptr) SetStoreProblem(path + " refused: " + reason);
    return Load::Refused;
  }
  ParseStore(content, store);
  if (writer == nullptr) SetStoreProblem(std::string());
  return Load::Ok;
}

// The store for reading; a missing or refused store is empty.
LONG LoadForRead(std::shared_ptr<const Store>* out) {
  auto store = std::make_shared<Store>();
  LONG err = ERROR_SUCCESS;
  if (ReadStore(plat::RegistryStorePath(), store.get(), &err) == Load::Failed) return err;
  *out = std::move(store);
  return ERROR_SUCCESS;
}

// Creates the folders of path that are missing, mode 0755.
int MakeFolders(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return 0;
  const std::string dir = path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const int parent = MakeFolders(dir);
  if (parent != 0) return parent;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  ::chmod(dir.c_str(), 0755);  // whatever the umask
  return 0;
}

// Changes the store under its lock: change() edits the parsed store and
// tells whether it changed anything; a change is written back atomically. A
// new store file gets mode 0600, readable by its owner only (its folder 0755
// when createFolder); an existing store keeps its mode.
template <class Change>
LONG ModifyStore(bool createFolder, Change change, std::shared_ptr<const Store>* after) {
  std::string path;
  const int refused = plat::detail::ResolveForWrite(plat::RegistryStorePath(), &path);
  if (refused != 0) return static_cast<LONG>(plat::detail::ErrorFromErrno(refused));
  if (createFolder) {
    const int e = MakeFolders(path);
    if (e != 0) return static_cast<LONG>(plat::detail::ErrorFromErrno(e));
  }
  plat::detail::FileLock lock(path);
  if (!lock.Locked()) return static_cast<LONG>(plat::detail::ErrorFromErrno(lock.Errno()));
  // The store read is the file the writer found and replaces. When it
  // cannot be written, it is read by name: a change is then refused with
  // the writer's reason, and a call that changes nothing still succeeds.
  CCheckedFileWriter writer;
  CCheckedFileWriter::Options options;
  options.newMode = 0600;
  options.applyUmask = false;
  (void)writer.Open(path, options);
  auto store = std::make_shared<Store>();
  LONG err = ERROR_SUCCESS;
  switch (ReadStore(path, store.get(), &err, &writer)) {
    case Load::Ok:
      break;
    case Load::Absent: {
      // A new store goes only where the next read will trust it.
      const std::string reason = UntrustedFolder(path);
      if (!reason.empty()) {
        WarnRefused(path, reason);
        return ERROR_ACCESS_DENIED;
      }
      break;
    }
    case Load::Refused:
      return ERROR_ACCESS_DENIED;
    case Load::Failed:
      return err;
  }
  bool changed = false;
  err = change(store.get(), &changed);
  if (err != ERROR_SUCCESS) return err;
  if (changed) {
    const int e = plat::detail::CommitStoreFile(&writer, path, SerializeStore(*store));
    if (e != 0) return static_cast<LONG>(plat::detail::ErrorFromErrno(e));
  }
  if (after != nullptr) *after = std::move(store);
  return ERROR_SUCCESS;
}

// ------------------------------------------------------------ key handles

struct OpenKey {
  static constexpr uint32_t kMagic = 0x52454B59u;  // "REKY"
  volatile uint32_t magic = kMagic;
  std::vector<std::string> display;  // WOW6432Node removed
  bool wow = false;
  Path path;
  REGSAM sam = 0;
  std::mutex mutex;
  std::shared_ptr<const Store> snapshot;

  ~OpenKey() { magic = 0; }
};

OpenKey* OpenKeyFromHandle(HKEY key) {
  if (key == nullptr || RootNameOf(key) != nullptr) return nullptr;
  auto* k = reinterpret_cast<OpenKey*>(key);
  return k->magic == OpenKey::kMagic ? k : nullptr;
}

// A handle resolved to its key path, the store it reads and its rights.
struct Target {
  std::vector<std::string> display;
  bool wow = false;
  Path path;
  std::shared_ptr<const Store> store;
  OpenKey* open = nullptr;  // nullptr for a predefined root key
  REGSAM sam = KEY_ALL_ACCESS;
};

// Resolves key (and subKey below it). The store is the handle's snapshot, or
// a fresh read for a root key when withStore is set.
LONG Resolve(HKEY key, LPCSTR subKey, bool withStore, Target* t) {
  if (const char* root = RootNameOf(key)) {
    t->display = {root};
    if (withStore) {
      const LONG err = LoadForRead(&t->store);
      if (err != ERROR_SUCCESS) return err;
    }
  } else if (OpenKey* k = OpenKeyFromHandle(key)) {
    t->open = k;
    t->display = k->display;
    t->wow = k->wow;
    t->sam = k->sam;
    std::lock_guard<std::mutex> lock(k->mutex);
    t->store = k->snapshot;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  if (subKey != nullptr) {
    for (std::string& c : SplitComponents(subKey)) {
      if (c.find_first_of("\r\n") != std::string::npos) return ERROR_INVALID_PARAMETER;
      t->display.push_back(std::move(c));
    }
  }
  if (DropWow(&t->display)) t->wow = true;
  t->path = LowerPath(t->display);
  return ERROR_SUCCESS;
}

HKEY NewHandle(const Target& t, REGSAM sam, std::shared_ptr<const Store> store) {
  auto* k = new OpenKey();
  k->display = t.display;
  k->wow = t.wow;
  k->path = t.path;
  k->sam = sam;
  k->snapshot = std::move(store);
  return reinterpret_cast<HKEY>(k);
}

void UpdateSnapshot(const Target& t, std::shared_ptr<const Store> store) {
  if (t.open == nullptr || !store) return;
  std::lock_guard<std::mutex> lock(t.open->mutex);
  t.open->snapshot = std::move(store);
}

const KeyData* FindKeyData(const Store& store, const Path& p) {
  auto it = store.find(p);
  return it == store.end() ? nullptr : &it->second;
}

// Copies a value's data out with RegQueryValueExA's rules.
LONG CopyData(const Value& v, DWORD* type, BYTE* data, DWORD* cbData) {
  if (data != nullptr && cbData == nullptr) return ERROR_INVALID_PARAMETER;
  const size_t needed = v.data.size() + (v.type == REG_SZ ? 1 : 0);
  if (type != nullptr) *type = v.type;
  if (cbData == nullptr) return ERROR_SUCCESS;
  if (data == nullptr) {
    *cbData = static_cast<DWORD>(needed);
    return ERROR_SUCCESS;
  }
  if (*cbData < needed) {
    *cbData = static_cast<DWORD>(needed);
    return ERROR_MORE_DATA;
  }
  if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
  if (v.type == REG_SZ) data[v.data.size()] = 0;
  *cbData = static_cast<DWORD>(needed);
  return ERROR_SUCCESS;
}

bool BadName(LPCSTR name) { return name != nullptr && std::strpbrk(name, "\r\n") != nullptr; }

}  // namespace

namespace plat {
std::string RegistryStorePath() {
  const char* env = std::getenv("TIDELINK_REGISTRY");
  return (env != nullptr && *env != '\0') ? std::string(env) : std::string(kDefaultStore);
}

std::string RegistryStoreProblem() {
  std::lock_guard<std::mutex> lock(g_problemMutex);
  return g_problem;
}

std::string RegEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}
}  // namespace plat

LONG RegOpenKeyExA(HKEY root, LPCSTR subKey, DWORD /*options*/, REGSAM sam, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Target t;
  LONG err = Resolve(root, subKey, false, &t);
  if (err != ERROR_SUCCESS) return err;
  std::shared_ptr<const Store> store;
  err = LoadForRead(&store);
  if (err != ERROR_SUCCESS) return err;
  if (!KeyExists(*store, t.path)) return ERROR_FILE_NOT_FOUND;
  *result = NewHandle(t, sam, std::move(store));
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (RootNameOf(key) != nullptr) return ERROR_SUCCESS;
  OpenKey* k = OpenKeyFromHandle(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  delete k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* cbData) {
  Target t;
  const LONG err = Resolve(key, nullptr, true, &t);
  if (err != ERROR_SUCCESS) return err;
  const KeyData* k = FindKeyData(*t.store, t.path);
  if (k == nullptr) return ERROR_FILE_NOT_FOUND;
  const std::string name = valueName != nullptr ? valueName : "";
  for (const Value& v : k->values) {
    if (EqualNoCase(v.name, name)) return CopyData(v, type, data, cbData);
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG RegSetValueExA(HKEY key, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD cbData) {
  Target t;
  LONG err = Resolve(key, nullptr, false, &t);
  if (err != ERROR_SUCCESS) return err;
  if ((t.sam & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  if ((data == nullptr && cbData > 0) || BadName(valueName)) return ERROR_INVALID_PARAMETER;
  Value v;
  v.name = valueName != nullptr ? valueName : "";
  v.type = type;
  if (cbData > 0) v.data.assign(reinterpret_cast<const char*>(data), cbData);
  if (type == REG_SZ) {
    const size_t nul = v.data.find('\0');
    if (nul != std::string::npos) v.data.resize(nul);
  }
  std::shared_ptr<const Store> after;
  err = ModifyStore(
      false,
      [&](Store* store, bool* changed) -> LONG {
        if (!KeyExists(*store, t.path)) return t.open ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        KeyData& k = EnsureKey(store, t.display, t.wow);
        if (Value* existing = FindValue(&k, v.name)) {
          existing->type = v.type;
          existing->data = v.data;
        } else {
          k.values.push_back(v);
        }
        *changed = true;
        return ERROR_SUCCESS;
      },
      &after);
  if (err == ERROR_SUCCESS) UpdateSnapshot(t, std::move(after));
  return err;
}

LONG RegDeleteValueA(HKEY key, LPCSTR valueName) {
  Target t;
  LONG err = Resolve(key, nullptr, false, &t);
  if (err != ERROR_SUCCESS) return err;
  if ((t.sam & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;
  const std::string name = valueName != nullptr ? valueName : "";
  std::shared_ptr<const Store> after;
  err = ModifyStore(
      false,
      [&](Store* store, bool* changed) -> LONG {
        if (!KeyExists(*store, t.path)) return t.open ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
        auto it = store->find(t.path);
        if (it == store->end()) return ERROR_FILE_NOT_FOUND;
        auto& values = it->second.values;
        for (auto v = values.begin(); v != values.end(); ++v) {
          if (EqualNoCase(v->name, name)) {
            values.erase(v);
            *changed = true;
            return ERROR_SUCCESS;
          }
        }
        return ERROR_FILE_NOT_FOUND;
      },
      &after);
  if (err == ERROR_SUCCESS) UpdateSnapshot(t, std::move(after));
  return err;
}

LONG RegCreateKeyExA(HKEY root, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*cls*/,
                     DWORD /*options*/, REGSAM sam, void* /*security*/, HKEY* result,
                     DWORD* disposition) {
  if (result == nullptr || subKey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Target t;
  LONG err = Resolve(root, subKey, false, &t);
  if (err != ERROR_SUCCESS) return err;
  if (t.open != nullptr && (t.sam & KEY_CREATE_SUB_KEY) == 0 && t.path.size() > t.open->path.size())
    return ERROR_ACCESS_DENIED;
  bool created = false;
  std::shared_ptr<const Store> after;
  err = ModifyStore(
      true,
      [&](Store* store, bool* changed) -> LONG {
        if (t.open != nullptr && !KeyExists(*store, t.open->path)) return ERROR_KEY_DELETED;
        if (KeyExists(*store, t.path)) return ERROR_SUCCESS;
        EnsureKey(store, t.display, t.wow);
        created = *changed = true;
        return ERROR_SUCCESS;
      },
      &after);
  if (err != ERROR_SUCCESS) return err;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(t, sam, std::move(after));
  return ERROR_SUCCESS;
}

namespace {
LONG DeleteKey(HKEY root, LPCSTR subKey, bool tree) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  Target t;
  LONG err = Resolve(root, subKey, false, &t);
  if (err != ERROR_SUCCESS) return err;
  if (t.path.size() < 2) return ERROR_ACCESS_DENIED;  // a root key
  return ModifyStore(
      false,
      [&](Store* store, bool* changed) -> LONG {
        if (!KeyExists(*store, t.path)) return ERROR_FILE_NOT_FOUND;
        if (!tree && HasSubkeys(*store, t.path)) return ERROR_ACCESS_DENIED;
        for (auto it = store->lower_bound(t.path);
             it != store->end() && HasPrefix(it->first, t.path);) {
          it = store->erase(it);
        }
        KeepParent(store, t.display, t.wow);
        *changed = true;
        return ERROR_SUCCESS;
      },
      nullptr);
}
}  // namespace

LONG RegDeleteKeyA(HKEY root, LPCSTR subKey) { return DeleteKey(root, subKey, false); }

LONG RegDeleteTreeA(HKEY root, LPCSTR subKey) { return DeleteKey(root, subKey, true); }

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, DWORD* cchName, DWORD* /*reserved*/,
                   LPSTR cls, DWORD* cchClass, void* lastWriteTime) {
  if (name == nullptr || cchName == nullptr) return ERROR_INVALID_PARAMETER;
  Target t;
  const LONG err = Resolve(key, nullptr, true, &t);
  if (err != ERROR_SUCCESS) return err;
  const std::vector<std::string> names = Subkeys(*t.store, t.path);
  if (index >= names.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& n = names[index];
  if (n.size() + 1 > *cchName) return ERROR_MORE_DATA;
  std::memcpy(name, n.c_str(), n.size() + 1);
  *cchName = static_cast<DWORD>(n.size());
  if (cls != nullptr && cchClass != nullptr && *cchClass > 0) cls[0] = '\0';
  if (cchClass != nullptr) *cchClass = 0;
  if (lastWriteTime != nullptr) std::memset(lastWriteTime, 0, 8);  // a FILETIME
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR valueName, DWORD* cchValueName,
                   DWORD* /*reserved*/, DWORD* type, BYTE* data, DWORD* cbData) {
  if (valueName == nullptr || cchValueName == nullptr) return ERROR_INVALID_PARAMETER;
  Target t;
  const LONG err = Resolve(key, nullptr, true, &t);
  if (err != ERROR_SUCCESS) return err;
  const KeyData* k = FindKeyData(*t.store, t.path);
  if (k == nullptr || index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const Value& v = k->values[index];
  if (v.name.size() + 1 > *cchValueName) return ERROR_MORE_DATA;
  std::memcpy(valueName, v.name.c_str(), v.name.size() + 1);
  *cchValueName = static_cast<DWORD>(v.name.size());
  return CopyData(v, type, data, cbData);
}
