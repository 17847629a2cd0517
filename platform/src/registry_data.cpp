// The registry store's keys and values in memory, and their ".reg" text.
#include "registry_data.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace regdata {

namespace {

constexpr const char* kHeader = "Windows Registry Editor Version 5.00";

}  // namespace

// ------------------------------------------------------------ data model

std::string Lower(std::string s) {
  // The cast through unsigned char keeps bytes above 127, such as UTF-8 sequences, from reaching
  // std::tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Compares whole lower-cased copies, so names of different length never match.
bool EqualNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// Pairs a predefined root handle's numeric value with the spelling the store uses for that root.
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

// Matches the handle's pointer value against the table, so any other handle, such as one for an
// opened subkey, gives nullptr.
const char* RootNameOf(HKEY key) {
  for (const RootName& r : kRoots) {
    if (reinterpret_cast<uintptr_t>(key) == r.value) return r.name;
  }
  return nullptr;
}

// Returns the table's own pointer, e.g. "hkey_current_user" gives "HKEY_CURRENT_USER"; a name not
// spelled out in the table, abbreviations included, gives nullptr.
const char* CanonicalRoot(const std::string& name) {
  for (const RootName& r : kRoots) {
    if (EqualNoCase(name, r.name)) return r.name;
  }
  return nullptr;
}

std::vector<std::string> SplitComponents(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The loop runs until pos passes the end so the piece after the last backslash is taken;
  // "HKEY_USERS\A\\B\" gives {"HKEY_USERS", "A", "B"}, and "" gives nothing.
  while (pos <= text.size()) {
    size_t bs = text.find('\\', pos);
    if (bs == std::string::npos) bs = text.size();
    if (bs > pos) out.push_back(text.substr(pos, bs - pos));
    pos = bs + 1;
  }
  return out;
}

bool DropWow(std::vector<std::string>* display) {
  // Only indexes 1 and 2 are checked, so WOW6432Node counts only directly below a root's SOFTWARE:
  // {HKLM, SOFTWARE, WOW6432Node, X} becomes {HKLM, SOFTWARE, X} and shares its Path with the
  // plain key; the wow flag alone brings the level back on output.
  if (display->size() >= 3 && EqualNoCase((*display)[1], "SOFTWARE") &&
      EqualNoCase((*display)[2], "WOW6432Node")) {
    display->erase(display->begin() + 2);
    return true;
  }
  return false;
}

// Store keys are lower-cased components, which makes every lookup case-insensitive while
// KeyData.display keeps the written spelling.
Path LowerPath(const std::vector<std::string>& display) {
  Path p;
  p.reserve(display.size());
  for (const std::string& c : display) p.push_back(Lower(c));
  return p;
}

bool HasPrefix(const Path& path, const Path& prefix) {
  // Compares whole components, so {"hkey_users", "a"} is not a prefix of {"hkey_users", "ab"}.
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool KeyExists(const Store& store, const Path& p) {
  if (p.size() == 1) return true;  // a root key
  // std::map orders paths lexicographically, so every path starting with p sorts at or after p and
  // all of them are adjacent; the entry at lower_bound(p) alone decides.
  auto it = store.lower_bound(p);
  return it != store.end() && HasPrefix(it->first, p);
}

bool HasSubkeys(const Store& store, const Path& p) {
  for (auto it = store.lower_bound(p); it != store.end() && HasPrefix(it->first, p); ++it) {
    // The first entry of the range can be p itself; any longer one lies below p, and a key stored
    // only several levels down still counts.
    if (it->first.size() > p.size()) return true;
  }
  return false;
}

std::vector<std::string> Subkeys(const Store& store, const Path& p) {
  std::vector<std::string> names;
  std::string last;
  for (auto it = store.lower_bound(p); it != store.end() && HasPrefix(it->first, p); ++it) {
    if (it->first.size() <= p.size()) continue;
    // Inside the range, entries are ordered by their lower-cased component at p.size(), so all
    // descendants of one child are adjacent and comparing with last keeps one name per child. The
    // spelling comes from the first entry met for that child, which may be a deeper key: entries
    // {r,a}, {r,a,x}, {r,b,y} under {r} give the names of a and b.
    const std::string& lower = it->first[p.size()];
    // The emptiness check lets the first child through whatever last holds.
    if (!names.empty() && lower == last) continue;
    names.push_back(it->second.display[p.size()]);
    last = lower;
  }
  return names;
}

KeyData& EnsureKey(Store* store, const std::vector<std::string>& display, bool wow) {
  const Path p = LowerPath(display);
  // An existing entry is returned unchanged: its spelling and wow flag win over the arguments. The
  // reference survives later inserts into the std::map, which lets ParseStore keep one across
  // lines; erasing the key ends it.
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
  // Linear and case-insensitive, first match wins; "" finds the default value.
  for (Value& v : key->values) {
    if (EqualNoCase(v.name, name)) return &v;
  }
  return nullptr;
}

void KeepParent(Store* store, const std::vector<std::string>& display, bool wow) {
  // With two components or fewer the parent is a root, which KeyExists always counts. Call after
  // the removal so KeyExists sees only what is left: removing {HKEY_USERS, A, B} when no other key
  // starts with {hkey_users, a} adds {HKEY_USERS, A} with the removed key's wow flag.
  if (display.size() <= 2) return;
  std::vector<std::string> parent(display.begin(), display.end() - 1);
  if (!KeyExists(*store, LowerPath(parent))) EnsureKey(store, parent, wow && parent.size() >= 2);
}

// ------------------------------------------------------------ .reg text

namespace {

int HexDigit(char c) {
  // -1 marks a character that is not a hex digit; callers test for it before using the value.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only space and tab; carriage returns are removed by RightTrim.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// UTF-16LE text (regedit's own export encoding) as UTF-8.
std::string Utf16ToUtf8(const std::string& in) {
  std::string out;
  // ParseStore calls this only after seeing the byte order mark, which is why those two bytes are
  // skipped unread; a trailing odd byte is dropped by the loop condition.
  size_t i = 2;  // after the byte order mark
  // Encodes one code point in one to four UTF-8 bytes; U+00E9 becomes 0xC3 0xA9.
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
    // A high surrogate followed by a low one forms one code point: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600. A high surrogate without a low one is encoded on its own.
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
  // On an unclosed text, out holds what was read and *pos is unchanged.
  return false;
}

// "01,02,ff" (blanks allowed, a trailing comma too) into bytes.
bool ParseHexBytes(const std::string& s, std::string* out) {
  out->clear();
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    // Blank or empty input is a valid empty list, so "hex:" gives empty data.
    if (i >= s.size()) return true;
    const int hi = HexDigit(s[i]);
    const int lo = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
    if (hi < 0) return false;
    // A single digit followed by a blank, comma or the end is one byte of that value: "1,ff" gives
    // 0x01 0xFF. Three digits in a row fail, since the third is neither blank nor comma.
    if (lo < 0) {
      out->push_back(static_cast<char>(hi));
      ++i;
    } else {
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) return true;
    // After a comma the loop restarts, where only blanks up to the end still succeed, so a
    // trailing comma is accepted.
    if (s[i] != ',') return false;
    ++i;
  }
}

// Parses the data after '='. false for a line that is not understood.
bool ParseData(const std::string& d, Value* v, bool* remove) {
  *remove = false;
  // "-" asks for the value's removal and leaves v untouched.
  if (d == "-") {
    *remove = true;
    return true;
  }
  if (!d.empty() && d[0] == '"') {
    size_t pos = 0;
    v->type = REG_SZ;
    // Text after the closing quote is not checked.
    return ParseQuoted(d, &pos, &v->data);
  }
  const std::string ld = Lower(d);
  // The prefix is matched in lower case but the digits are read from d; HexDigit takes both cases.
  if (ld.compare(0, 6, "dword:") == 0) {
    const std::string digits = d.substr(6);
    // At most eight digits, so n fits in 32 bits; the bytes are stored low first: "dword:0000012c"
    // gives 2c 01 00 00.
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
  // "hex:" is REG_BINARY; "hex(7):" gives type 7, with one to eight digits read as hex.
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
  // Rejects forms such as "hexa" or "hex(2)" with no colon.
  if (pos >= ld.size() || ld[pos] != ':') return false;
  std::string bytes;
  if (!ParseHexBytes(d.substr(pos + 1), &bytes)) return false;
  v->type = type;
  // Text written as bytes ends in the NUL that SerializeStore appends; cutting at the first NUL
  // removes it, so the value reads back as it was. Other types keep every byte, terminators
  // included.
  if (type == REG_SZ) {
    // Text stored as bytes (how this store writes texts with line breaks).
    const size_t nul = bytes.find('\0');
    v->data = nul == std::string::npos ? bytes : bytes.substr(0, nul);
  } else {
    v->data = std::move(bytes);
  }
  return true;
}

// Removes '\r' too, so files with CRLF line ends parse like LF ones.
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

}  // namespace

void ParseStore(const std::string& raw, Store* store) {
  // Only text starting with the bytes FF FE is taken as UTF-16LE; anything else is used byte for
  // byte.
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
  // A UTF-8 byte order mark would otherwise keep the first line from being recognised.
  if (!lines.empty() && lines[0].compare(0, 3, "\xEF\xBB\xBF") == 0) lines[0].erase(0, 3);

  KeyData* current = nullptr;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = LeftTrim(lines[i]);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Reset first, so values after a key line that is unreadable, names an unknown root or
      // deletes a key are skipped instead of joining the key before.
      current = nullptr;
      // rfind takes the last ']', so text after it is ignored and a ']' inside a name is kept.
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
      // Stores the table's spelling, so "hkey_local_machine" and "HKEY_LOCAL_MACHINE" lines reach
      // one key.
      display[0] = CanonicalRoot(display[0]);
      const bool wow = DropWow(&display);
      if (del) {
        if (display.size() < 2) continue;  // a root key is never deleted
        const Path p = LowerPath(display);
        // Deletes the key and every key below it, one adjacent range starting at lower_bound.
        for (auto it = store->lower_bound(p); it != store->end() && HasPrefix(it->first, p);) {
          it = store->erase(it);
        }
        continue;
      }
      // A repeated key line returns the same entry, so its values merge.
      current = &EnsureKey(store, display, wow);
      continue;
    }
    // Lines before any key, the header line among them, and lines that are not values are skipped.
    if (current == nullptr || (line[0] != '"' && line[0] != '@')) continue;
    Value v;
    size_t at = 0;
    // '@' is the default value, whose name stays "".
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
      // Each continuation line loses its leading blanks and the line before its backslash:
      // "hex:01,02,\" then "  03" give "hex:01,02,03". i advances so consumed lines are not read
      // again.
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        data += LeftTrim(lines[++i]);
      }
    }
    bool remove = false;
    if (!ParseData(data, &v, &remove)) continue;
    if (remove) {
      // Removes the first case-insensitive match only.
      for (auto it = current->values.begin(); it != current->values.end(); ++it) {
        if (EqualNoCase(it->name, v.name)) {
          current->values.erase(it);
          break;
        }
      }
      continue;
    }
    // An existing value is overwritten in place, keeping its position and its first spelling of
    // the name.
    if (Value* existing = FindValue(current, v.name)) {
      existing->type = v.type;
      existing->data = std::move(v.data);
    } else {
      current->values.push_back(std::move(v));
    }
  }
}

namespace {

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

}  // namespace

std::string SerializeStore(const Store& store) {
  std::string out = std::string(kHeader) + "\n\n";
  // Map order puts keys in lower-cased path order, each parent before its subkeys.
  for (const auto& entry : store) {
    const KeyData& key = entry.second;
    std::vector<std::string> display = key.display;
    // Puts WOW6432Node back at index 2, after SOFTWARE, for keys parsed with it.
    if (key.wow && display.size() >= 2) display.insert(display.begin() + 2, "WOW6432Node");
    out += "[";
    for (size_t i = 0; i < display.size(); ++i) {
      if (i > 0) out += "\\";
      out += display[i];
    }
    out += "]\n";
    for (const Value& v : key.values) {
      std::string line = v.name.empty() ? "@=" : "\"" + plat::RegEscape(v.name) + "\"=";
      // The three-character std::string makes '\0' part of the searched set; a plain literal would
      // end at the NUL. Text holding CR, LF or NUL cannot be written quoted on one line, so it
      // goes to the hex branch.
      if (v.type == REG_SZ && v.data.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) {
        line += "\"" + plat::RegEscape(v.data) + "\"";
      } else if (v.type == REG_DWORD && v.data.size() == 4) {
        uint32_t n = 0;
        // Rebuilds the number from its low-first bytes, so 2c 01 00 00 prints as dword:0000012c.
        for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<uint8_t>(v.data[b]);
        char buf[16];
        std::snprintf(buf, sizeof buf, "dword:%08x", n);
        line += buf;
      } else {
        std::string bytes = v.data;
        // The NUL appended here is the one ParseData cuts off again.
        if (v.type == REG_SZ) bytes.push_back('\0');
        if (v.type == REG_BINARY) {
          line += "hex:";
        } else {
          char buf[24];
          // The type is printed in hex, matching how ParseData reads it back.
          std::snprintf(buf, sizeof buf, "hex(%x):", static_cast<unsigned>(v.type));
          line += buf;
        }
        // line.size() is the prefix width HexList needs for its line breaks.
        line += HexList(bytes, line.size());
      }
      out += line + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace regdata
