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
#include "registry_data.h"

namespace {

using namespace regdata;

constexpr size_t kMaxStoreSize = 16u << 20;
constexpr const char* kDefaultStore = "/etc/tidelink/registry.reg";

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
