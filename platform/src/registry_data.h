// The registry store's content in memory and its ".reg" text: the keys
// and values of one store file, the lookups the registry calls share, and
// the parse and serialisation of regedit's format. No I/O, no locking:
// platform/src/registry.cpp reads and writes the file and owns the handles.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/winapi.h"

namespace regdata {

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

std::string Lower(std::string s);
bool EqualNoCase(const std::string& a, const std::string& b);

// The name of a predefined root key handle (HKEY_LOCAL_MACHINE...), or
// nullptr; CanonicalRoot: the root's spelling for a name in any case.
const char* RootNameOf(HKEY key);
const char* CanonicalRoot(const std::string& name);

// Splits at '\', dropping empty pieces.
std::vector<std::string> SplitComponents(const std::string& text);
// Removes the WOW6432Node level under SOFTWARE; true when there was one.
bool DropWow(std::vector<std::string>* display);
Path LowerPath(const std::vector<std::string>& display);
bool HasPrefix(const Path& path, const Path& prefix);

// A key exists when the store names it or a key below it.
bool KeyExists(const Store& store, const Path& p);
bool HasSubkeys(const Store& store, const Path& p);
// Direct subkeys in case-insensitive name order, as spelled in the store.
std::vector<std::string> Subkeys(const Store& store, const Path& p);
KeyData& EnsureKey(Store* store, const std::vector<std::string>& display, bool wow);
Value* FindValue(KeyData* key, const std::string& name);
// Keeps a key's parent in existence after the key is removed (a parent that
// existed only through the removed key becomes a key of its own).
void KeepParent(Store* store, const std::vector<std::string>& display, bool wow);

// The keys and values of a store file's text (UTF-8, or UTF-16LE with its
// byte order mark, as regedit exports), added to *store; lines it cannot
// read are skipped.
void ParseStore(const std::string& raw, Store* store);
// The store as ".reg" text, headed "Windows Registry Editor Version 5.00".
std::string SerializeStore(const Store& store);

}  // namespace regdata
