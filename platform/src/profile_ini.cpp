// INI (profile) files with the semantics of GetPrivateProfileStringA and
// WritePrivateProfileStringA.
//
// Reads parse the file as found; writes take an exclusive lock on
// "<file>.lock", open the file with the one file writer, read it from the
// writer's descriptor (never by name again), change only the lines
// concerned and replace the file atomically. Line endings of an existing file are kept
// (its first line ending decides the one of added lines); new files get LF.
#include <errno.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_store.h"
#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"
#include "platform/winapi.h"

namespace {

constexpr size_t kMaxIniSize = 16u << 20;

struct Line {
  std::string text;  // without its line ending
  std::string eol;   // "\n", "\r\n" or "" (last line without an ending)
};

enum class Kind { Blank, Comment, Section, Entry, Other };

struct Parsed {
  Kind kind = Kind::Other;
  std::string name;   // section name or key, trimmed
  std::string value;  // entry value, trimmed and unquoted
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t b = 0;
  size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::vector<Line> SplitLines(const std::string& content) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    const size_t nl = content.find('\n', pos);
    Line line;
    if (nl == std::string::npos) {
      line.text = content.substr(pos);
      pos = content.size();
    } else {
      line.text = content.substr(pos, nl - pos);
      line.eol = "\n";
      pos = nl + 1;
    }
    if (!line.text.empty() && line.text.back() == '\r' && !line.eol.empty()) {
      line.text.pop_back();
      line.eol = "\r\n";
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

Parsed Classify(const std::vector<Line>& lines, size_t index) {
  std::string text = lines[index].text;
  if (index == 0 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);  // UTF-8 BOM
  if (!text.empty() && text.back() == '\r') text.pop_back();
  const std::string t = Trim(text);
  Parsed p;
  if (t.empty()) {
    p.kind = Kind::Blank;
  } else if (t[0] == ';') {
    p.kind = Kind::Comment;
  } else if (t[0] == '[') {
    p.kind = Kind::Section;
    const size_t close = t.find(']');
    p.name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  } else {
    const size_t eq = t.find('=');
    if (eq != std::string::npos) {
      p.kind = Kind::Entry;
      p.name = Trim(t.substr(0, eq));
      p.value = Unquote(Trim(t.substr(eq + 1)));
    }
  }
  return p;
}

// Index of the first header of the section, or npos.
size_t FindSection(const std::vector<Line>& lines, const std::string& section) {
  for (size_t i = 0; i < lines.size(); ++i) {
    const Parsed p = Classify(lines, i);
    if (p.kind == Kind::Section && EqualNoCase(p.name, section)) return i;
  }
  return std::string::npos;
}

// One past the last line of the section whose header is at sectionIndex.
size_t SectionEnd(const std::vector<Line>& lines, size_t sectionIndex) {
  for (size_t i = sectionIndex + 1; i < lines.size(); ++i) {
    if (Classify(lines, i).kind == Kind::Section) return i;
  }
  return lines.size();
}

// Index of the key's first line inside [begin, end), or npos.
size_t FindKey(const std::vector<Line>& lines, size_t begin, size_t end, const std::string& key,
               Parsed* found) {
  for (size_t i = begin; i < end; ++i) {
    Parsed p = Classify(lines, i);
    if (p.kind == Kind::Entry && EqualNoCase(p.name, key)) {
      if (found != nullptr) *found = std::move(p);
      return i;
    }
  }
  return std::string::npos;
}

void CopyOut(const std::string& value, LPSTR returned, DWORD size) {
  const size_t n = value.size() < static_cast<size_t>(size) - 1 ? value.size() : size - 1;
  std::memcpy(returned, value.data(), n);
  returned[n] = '\0';
}

bool HasAny(const char* s, const char* chars) {
  return s != nullptr && std::strpbrk(s, chars) != nullptr;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR returned,
                               DWORD size, LPCSTR fileName) {
  if (returned == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The default loses its trailing blanks, as on Windows.
  std::string def = defaultValue != nullptr ? defaultValue : "";
  while (!def.empty() && IsBlank(def.back())) def.pop_back();

  if (section == nullptr || key == nullptr) {
    // The enumeration forms are not provided.
    returned[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string content;
  std::string value = def;
  DWORD error = ERROR_FILE_NOT_FOUND;
  std::string reason;
  const int readErr = fileName == nullptr ? ENOENT
                                          : plat::detail::ReadWholeFile(plat::NativePath(fileName), &content,
                                                                        kMaxIniSize, nullptr, &reason);
  if (readErr == EISDIR || readErr == plat::kNotRegularFile) {
    // Refused without blocking (a FIFO at the path never holds the caller):
    // the default is returned and the reason goes to standard error.
    std::fprintf(stderr, "INI file refused: %s\n", reason.c_str());
    std::fflush(stderr);
    error = ERROR_ACCESS_DENIED;
  }
  if (readErr == 0) {
    const std::vector<Line> lines = SplitLines(content);
    const size_t s = FindSection(lines, section);
    if (s != std::string::npos) {
      Parsed found;
      if (FindKey(lines, s + 1, SectionEnd(lines, s), key, &found) != std::string::npos) {
        value = found.value;
        error = ERROR_SUCCESS;
      }
    }
  }
  CopyOut(value, returned, size);
  SetLastError(error);
  return static_cast<DWORD>(std::strlen(returned));
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, int defaultValue, LPCSTR fileName) {
  char buf[256];
  const DWORD n = GetPrivateProfileStringA(section, key, "", buf, sizeof buf, fileName);
  if (n == 0) return static_cast<UINT>(defaultValue);
  // Leading blanks, an optional sign and decimal digits; the rest is ignored.
  const char* p = buf;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<uint32_t>(*p++ - '0');
  return negative ? 0u - v : v;
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  if (section == nullptr || fileName == nullptr || *fileName == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Names and values that would break the line structure are refused rather
  // than written as extra lines.
  if (HasAny(section, "\r\n]") || HasAny(key, "\r\n=") || HasAny(value, "\r\n") ||
      (key != nullptr && (Trim(key).empty() || Trim(key)[0] == ';' || Trim(key)[0] == '['))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  std::string path;
  const int refused = plat::detail::ResolveForWrite(plat::NativePath(fileName), &path);
  if (refused != 0) {
    SetLastError(plat::detail::ErrorFromErrno(refused));
    return FALSE;
  }
  plat::detail::FileLock lock(path);
  if (!lock.Locked()) {
    SetLastError(plat::detail::ErrorFromErrno(lock.Errno()));
    return FALSE;
  }
  // The file read is the file the writer found and replaces: read from the
  // writer's descriptor, never by the name again.
  CCheckedFileWriter writer;
  CCheckedFileWriter::Options options;
  options.newMode = 0666;
  options.applyUmask = true;
  std::string content;
  int readErr = 0;
  const bool writable = writer.Open(plat::NativePath(fileName), options);
  if (writable) {
    readErr = writer.ReadCurrent(&content, kMaxIniSize);
    if (readErr != 0) {
      std::fprintf(stderr, "tidelink: not writing %s: %s\n", path.c_str(), writer.ErrorText().c_str());
      std::fflush(stderr);
      SetLastError(plat::detail::ErrorFromErrno(readErr));
      return FALSE;
    }
    if (!writer.Existed()) readErr = ENOENT;
  } else {
    // Not writable: a change is refused below with the writer's reason; a
    // call that changes nothing still succeeds, as it writes nothing.
    std::string reason;
    readErr = plat::detail::ReadWholeFile(path, &content, kMaxIniSize, nullptr, &reason);
    if (readErr == EISDIR || readErr == plat::kNotRegularFile) {
      std::fprintf(stderr, "INI file refused: %s\n", reason.c_str());
      std::fflush(stderr);
    }
    if (readErr != 0 && readErr != ENOENT) {
      SetLastError(plat::detail::ErrorFromErrno(readErr));
      return FALSE;
    }
  }
  std::vector<Line> lines = SplitLines(content);
  std::string eol = "\n";
  for (const Line& l : lines) {
    if (!l.eol.empty()) {
      eol = l.eol;
      break;
    }
  }

  const size_t s = FindSection(lines, section);
  if (key == nullptr) {
    if (s == std::string::npos) return TRUE;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(s),
                lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(lines, s)));
  } else if (value == nullptr) {
    if (s == std::string::npos) return TRUE;
    const size_t k = FindKey(lines, s + 1, SectionEnd(lines, s), key, nullptr);
    if (k == std::string::npos) return TRUE;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(k));
  } else if (s != std::string::npos) {
    const size_t end = SectionEnd(lines, s);
    Parsed found;
    const size_t k = FindKey(lines, s + 1, end, key, &found);
    if (k != std::string::npos) {
      lines[k].text = found.name + "=" + value;  // the key keeps its spelling
    } else {
      size_t at = s + 1;  // after the section's last non-blank line
      for (size_t i = s + 1; i < end; ++i) {
        if (Classify(lines, i).kind != Kind::Blank) at = i + 1;
      }
      if (lines[at - 1].eol.empty()) lines[at - 1].eol = eol;
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at),
                   Line{std::string(key) + "=" + value, eol});
    }
  } else {
    if (!lines.empty()) {
      if (lines.back().eol.empty()) lines.back().eol = eol;
      if (Classify(lines, lines.size() - 1).kind != Kind::Blank) lines.push_back(Line{"", eol});
    }
    lines.push_back(Line{"[" + std::string(section) + "]", eol});
    lines.push_back(Line{std::string(key) + "=" + value, eol});
  }

  std::string out;
  out.reserve(content.size() + 64);
  for (const Line& l : lines) {
    out += l.text;
    out += l.eol;
  }
  if (readErr == 0 && out == content) return TRUE;
  const int err = plat::detail::CommitStoreFile(&writer, path, out);
  if (err != 0) {
    SetLastError(plat::detail::ErrorFromErrno(err));
    return FALSE;
  }
  return TRUE;
}
