/*
 * Keeps across restarts a record for each adapter that may hold part of a firmware image: its
 * identity text, an optional unit identity, the bytes it may hold and the image size. The records
 * live as one encoded value under FIRMWARE_STATE/Parts in the program's INI file. As a fallback
 * they also live in a file in the user's state folder, which is read and written with the user's
 * ids from a separate thread when running as root. Records merges both, Put tries the program file
 * before the user's, and Remove clears both. FindUserState works out whose folder that is, and
 * UnitIdentity names the unit by its link so records of look-alike adapters can be told apart.
 */
#include "flintdesk/FirmwareState.h"

#include <fcntl.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/Registry.h"
#include "platform/serial.h"
#include "platform/winapi.h"

namespace fdstate {

const char kSection[] = "FIRMWARE_STATE";
const char kKey[] = "Parts";

namespace {

// Room for kMaxRecords records of the longest adapter text, escaped.
constexpr size_t kValueRoom = 64 * 1024;

// Control characters as blanks, cut at a UTF-8 character boundary.
std::string Bounded(const std::string& text) {
  std::string out;
  // Control characters, tab and newline included, become spaces, so the text stays on one line in
  // messages and INI values.
  for (char c : text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? ' ' : c;
  if (out.size() > kMaxAdapterBytes) {
    size_t cut = kMaxAdapterBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// Characters written as they are; ',', ';', '%' and '=' are not among them, so an encoded field
// never holds the record or field separators.
bool Plain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("._:()/+-", c) != nullptr;
}

std::string Encode(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (Plain(c)) {
      out += c;
    } else {
      char hex[4];
      // Example: a space becomes "%20", a ',' becomes "%2C".
      snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Decode(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      // A raw character that Encode would have escaped makes the whole field invalid, so Parse
      // skips the record.
      if (!Plain(text[i])) return false;
      *out += text[i];
      continue;
    }
    // Two hex digits must follow '%': "%4" at the end fails, "%41" gives 'A'.
    if (i + 2 >= text.size()) return false;
    const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool Number(const std::string& text, uint64_t* out) {
  // At most 19 digits, so v cannot overflow uint64_t; leading zeros are accepted, signs and spaces
  // are not.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Joins the top-level JSON members as "name: value; name: value", leaving out "seed" and unnamed
// members, e.g. {"fw":"1.2","seed":"s"} gives "fw: 1.2". Text that is not JSON, or JSON yielding
// nothing, is kept as it is; either result passes through Bounded.
std::string AdapterIdentity(const std::string& deviceInfo) {
  if (deviceInfo.empty()) return "(no device information)";
  std::string identity;
  try {
    boost::property_tree::ptree root;
    std::istringstream in(deviceInfo);
    boost::property_tree::read_json(in, root);
    for (const auto& member : root) {
      if (member.first == "seed" || member.first.empty()) continue;
      if (!identity.empty()) identity += "; ";
      identity += member.first + ": " + member.second.data();
    }
  } catch (const std::exception&) {
    identity.clear();
  }
  return Bounded(identity.empty() ? deviceInfo : identity);
}

// One record per ';', with fields bytes, total, adapter and, when known, unit. Example: 65536 of
// 200000 bytes for adapter "A B" gives "65536,200000,A%20B".
std::string Format(const std::vector<PartImage>& parts) {
  std::string value;
  for (const PartImage& p : parts) {
    if (!value.empty()) value += ';';
    value += std::to_string(p.bytes) + "," + std::to_string(p.total) + "," + Encode(p.adapter);
    if (!p.unit.empty()) value += "," + Encode(p.unit);
  }
  return value;
}

// The inverse of Format, skipping rather than failing on a record with too few fields, a bad
// number, a bad escape, an empty adapter, or a unit field that is given but empty. At most
// kMaxRecords records are kept and the rest ignored.
std::vector<PartImage> Parse(const std::string& value) {
  std::vector<PartImage> parts;
  size_t start = 0;
  while (start < value.size() && parts.size() < kMaxRecords) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    const std::string record = value.substr(start, end - start);
    start = end + 1;
    const size_t a = record.find(',');
    const size_t b = a == std::string::npos ? a : record.find(',', a + 1);
    if (b == std::string::npos) continue;
    const size_t c = record.find(',', b + 1);
    PartImage p;
    if (!Number(record.substr(0, a), &p.bytes) || !Number(record.substr(a + 1, b - a - 1), &p.total) ||
        !Decode(record.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1), &p.adapter) ||
        p.adapter.empty()) {
      continue;
    }
    // A fourth field holding another ',' fails Decode, so extra fields drop the record.
    if (c != std::string::npos && (!Decode(record.substr(c + 1), &p.unit) || p.unit.empty())) continue;
    parts.push_back(p);
  }
  return parts;
}

// Returns "USB serial" or "MQTT device" when unit starts with it, then a space and at least one
// more character; any other unit, an address included, gives "".
std::string OwnIdentityKind(const std::string& unit) {
  for (const char* kind : {"USB serial", "MQTT device"}) {
    const size_t n = std::strlen(kind);
    if (unit.size() > n + 1 && unit.compare(0, n, kind) == 0 && unit[n] == ' ') return kind;
  }
  return "";
}

// Tells whether the record could be about key's adapter. Example: record unit "USB serial A"
// against key unit "USB serial B" gives false. Against an empty key unit or an address the kinds
// differ, so it gives true.
bool MayBe(const PartImage& part, const AdapterKey& key) {
  if (part.adapter != key.adapter) return false;
  // Told apart only by two identities of the adapter itself, of one kind.
  const std::string kind = OwnIdentityKind(part.unit);
  return kind.empty() || kind != OwnIdentityKind(key.unit) || part.unit == key.unit;
}

// True only when the record names a unit identity of the adapter's own kind and it is the key's.
bool IsExactly(const PartImage& part, const AdapterKey& key) {
  return part.adapter == key.adapter && !OwnIdentityKind(part.unit).empty() && part.unit == key.unit;
}

// Given an explicit user-file path, UserStateAt keeps the user's makeable folders when that path
// is the user's own place.
FirmwareStateStore::FirmwareStateStore(std::string iniPath, std::string userPath)
    : m_path(std::move(iniPath)), m_userPath(std::move(userPath)) {
  if (!m_userPath.empty()) m_user = UserStateAt(m_userPath);
}

FirmwareStateStore::FirmwareStateStore(std::string iniPath, UserState user)
    : m_path(std::move(iniPath)), m_user(std::move(user)) {
  if (m_user.Found()) m_userPath = m_user.Path();
}

// An empty path means no program file. The profile call returns the characters copied, at most
// kValueRoom minus one, so a longer value arrives cut.
std::vector<PartImage> FirmwareStateStore::Read(const std::string& path) {
  if (path.empty()) return {};
  std::string buffer(kValueRoom, '\0');
  const DWORD n = GetPrivateProfileStringA(kSection, kKey, "", &buffer[0], DWORD(buffer.size()), path.c_str());
  buffer.resize(n);
  return Parse(buffer);
}

// When RunAsUser cannot take the user's ids, value stays empty and no user records are seen.
std::vector<PartImage> FirmwareStateStore::ReadUser() const {
  if (!m_user.Found()) return {};
  std::string value;
  RunAsUser(m_user, [&] { value = ReadUserStateValue(m_user); });
  return Parse(value);
}

// Program-file records come first, then the user file's; the same adapter and unit in both become
// one record with the larger count.
std::vector<PartImage> FirmwareStateStore::Records() const {
  std::vector<PartImage> parts = Read(m_path);
  for (const PartImage& extra : ReadUser()) {
    bool merged = false;
    for (PartImage& p : parts) {
      if (p.adapter == extra.adapter && p.unit == extra.unit) {
        // What the adapter may hold: the larger count is still an upper bound.
        if (extra.bytes > p.bytes) p = extra;
        merged = true;
      }
    }
    if (!merged) parts.push_back(extra);
  }
  return parts;
}

// Exact match on adapter and unit, unlike Matching, which goes by MayBe.
bool FirmwareStateStore::Find(const std::string& adapter, PartImage* out, const std::string& unit) const {
  for (const PartImage& p : Records()) {
    if (p.adapter == adapter && p.unit == unit) {
      if (out != nullptr) *out = p;
      return true;
    }
  }
  return false;
}

std::vector<PartImage> FirmwareStateStore::Matching(const AdapterKey& key) const {
  std::vector<PartImage> found;
  for (const PartImage& p : Records()) {
    if (MayBe(p, key)) found.push_back(p);
  }
  return found;
}

bool FirmwareStateStore::Write(const std::string& path, const std::vector<PartImage>& parts) {
  // With no records, a null value removes the key instead of leaving an empty one.
  if (parts.empty()) return WritePrivateProfileStringA(kSection, kKey, nullptr, path.c_str()) != FALSE;
  return WritePrivateProfileStringA(kSection, kKey, Format(parts).c_str(), path.c_str()) != FALSE;
}

namespace {

// The records with part added or replacing its adapter's and unit's; false
// when there is no room.
bool WithPart(std::vector<PartImage>* parts, const PartImage& part) {
  // Replacing an existing record needs no room; only a new one counts against kMaxRecords.
  for (PartImage& p : *parts) {
    if (p.adapter == part.adapter && p.unit == part.unit) {
      p = part;
      return true;
    }
  }
  if (parts->size() >= kMaxRecords) return false;
  parts->push_back(part);
  return true;
}

// The records but those of the adapter and unit.
std::vector<PartImage> Without(const std::vector<PartImage>& parts, const std::string& adapter,
                               const std::string& unit) {
  std::vector<PartImage> kept;
  for (const PartImage& p : parts) {
    if (p.adapter != adapter || p.unit != unit) kept.push_back(p);
  }
  return kept;
}

}  // namespace

// Reads, changes and writes back the whole value.
bool FirmwareStateStore::PutIn(const std::string& path, const PartImage& part) {
  std::vector<PartImage> parts = Read(path);
  return WithPart(&parts, part) && Write(path, parts);
}

bool FirmwareStateStore::Put(const PartImage& part) {
  // The program file first; the user file is used only when that cannot be written.
  if (PutIn(m_path, part)) return true;
  if (!m_user.Found()) return false;
  // As the user: what is made in their home is theirs; folders only when
  // they are needed.
  bool put = false;
  RunAsUser(m_user, [&] {
    // Folders are made here as the user; the write goes ahead only when this yields the same path
    // the store was set up with.
    if (UserStatePathOf(m_user, true) != m_userPath) return;
    std::vector<PartImage> parts = Parse(ReadUserStateValue(m_user));
    put = WithPart(&parts, part) && Write(m_userPath, parts);
  });
  return put;
}

bool FirmwareStateStore::RemoveFrom(const std::string& path, const std::string& adapter, const std::string& unit) {
  if (path.empty()) return true;
  const std::vector<PartImage> parts = Read(path);
  const std::vector<PartImage> kept = Without(parts, adapter, unit);
  // Nothing to remove counts as removed and writes nothing.
  return kept.size() == parts.size() || Write(path, kept);
}

bool FirmwareStateStore::RemoveFromUser(const std::string& adapter, const std::string& unit) {
  if (!m_user.Found()) return true;
  bool removed = false;
  RunAsUser(m_user, [&] {
    const std::vector<PartImage> parts = Parse(ReadUserStateValue(m_user));
    const std::vector<PartImage> kept = Without(parts, adapter, unit);
    removed = kept.size() == parts.size() || Write(m_userPath, kept);
  });
  return removed;
}

bool FirmwareStateStore::Remove(const std::string& adapter, const std::string& unit) {
  // Both stores are tried even when the first fails, so a record is removed wherever it can be.
  const bool own = RemoveFrom(m_path, adapter, unit);
  const bool user = RemoveFromUser(adapter, unit);
  return own && user;
}

// Worded for "could not record in ...": one place, or "A nor in B".
std::string FirmwareStateStore::Places() const {
  return m_userPath.empty() ? m_path : m_path + " nor in " + m_userPath;
}

std::string UserState::Path() const {
  if (!Found()) return "";
  std::string path = base;
  for (const std::string& name : below) path += "/" + name;
  return path;
}

// Example: "/tmp/s/state.ini" that is not the user's own place gives base "/tmp/s" and below
// {"state.ini"} with the effective ids; "/state.ini" gives base "/"; no slash or a trailing slash
// gives an empty UserState.
UserState UserStateAt(const std::string& path) {
  // The user's own place, with the folders that may still be made.
  UserState user = FindUserState();
  if (user.Found() && user.Path() == path) return user;
  user = UserState();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return user;
  user.base = slash == 0 ? "/" : path.substr(0, slash);
  user.below = {path.substr(slash + 1)};
  user.uid = geteuid();
  user.gid = getegid();
  return user;
}

namespace {

// A user or group id given in the environment (SUDO_UID, PKEXEC_UID,
// SUDO_GID): decimal, not root's.
bool IdFromEnv(const char* name, uint32_t* out) {
  // Accepts only decimal ids other than 0 and below 0xFFFFFFFF.
  const char* text = getenv(name);
  uint64_t v = 0;
  if (text == nullptr || !Number(text, &v) || v == 0 || v >= 0xFFFFFFFFu) return false;
  *out = uint32_t(v);
  return true;
}

// The owner of the folder at path (links in the path followed: the
// system's own name of a home).
bool FolderStat(const std::string& path, struct stat* st) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fstat(fd, st) == 0;
  close(fd);
  return ok;
}

// The home folder and group of the account of uid.
bool AccountOf(uid_t uid, std::string* home, gid_t* gid) {
  // 16 KiB holds the entry's strings; a larger entry makes getpwuid_r fail and the account counts
  // as unknown.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return false;
  if (home != nullptr) *home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  *gid = entry.pw_gid;
  return true;
}

// Opens the folder base, then each folder of names below it without
// following a link (made first, mode 0700, with make), each one the
// user's. The descriptor of the last, -1 when one is missing (missing is
// true then) or is not the user's.
int OpenUserFolders(const UserState& user, const std::vector<std::string>& names, bool make, bool* missing) {
  *missing = false;
  int dir = open(user.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  // The base itself may be reached through links but must belong to the user.
  if (dir >= 0 && (fstat(dir, &st) != 0 || st.st_uid != user.uid)) {
    close(dir);
    return -1;
  }
  for (const std::string& name : names) {
    if (dir < 0) return -1;
    // An existing folder is accepted here; its owner is checked after opening.
    if (make && mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
      close(dir);
      return -1;
    }
    // O_NOFOLLOW: a link in place of a folder fails to open, so nothing below the base is reached
    // through one.
    const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) {
      *missing = errno == ENOENT;
      return -1;
    }
    if (fstat(next, &st) != 0 || st.st_uid != user.uid) {
      close(next);
      return -1;
    }
    dir = next;
  }
  return dir;
}

// The trimmed value of key in section of INI text (names compared without
// case, the first one found, one pair of quotes removed).
std::string IniValue(const std::string& text, const char* section, const char* key) {
  const auto trim = [](std::string v) {
    const size_t b = v.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    return v.substr(b, v.find_last_not_of(" \t\r") - b + 1);
  };
  const auto same = [](const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; };
  bool inSection = false;
  std::istringstream in(text);
  std::string line;
  // Lines starting with ';' are comments; a '[' line switches the section, and a key is taken only
  // inside the matching one.
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const size_t end = line.find(']');
      inSection = end != std::string::npos && same(trim(line.substr(1, end - 1)), section);
      continue;
    }
    const size_t eq = line.find('=');
    if (!inSection || eq == std::string::npos || !same(trim(line.substr(0, eq)), key)) continue;
    std::string value = trim(line.substr(eq + 1));
    // Example: Parts = "12,34,A" gives 12,34,A.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      value = value.substr(1, value.size() - 2);
    }
    // Cut to kValueRoom, the same room as the program file's value.
    return value.substr(0, kValueRoom);
  }
  return "";
}

}  // namespace

// Works out where the user's state file lives and whose ids write it. When not root, HOME or
// XDG_STATE_HOME is used as given, if absolute. As root it takes the owner of HOME when that is
// not root, and that owner must match SUDO_UID or PKEXEC_UID when one is set. Otherwise it takes
// the invoking user from those variables, with their account's home; root with neither keeps
// root's own.
UserState FindUserState() {
  UserState user;
  user.uid = geteuid();
  user.gid = getegid();
  const char* homeEnv = getenv("HOME");
  const char* stateEnv = getenv("XDG_STATE_HOME");
  std::string home = homeEnv != nullptr && homeEnv[0] == '/' ? homeEnv : "";
  std::string state = stateEnv != nullptr && stateEnv[0] == '/' ? stateEnv : "";
  if (user.uid == 0) {
    uint32_t invoker = 0;
    // SUDO_UID is taken before PKEXEC_UID when both are set.
    const bool given = IdFromEnv("SUDO_UID", &invoker) || IdFromEnv("PKEXEC_UID", &invoker);
    struct stat st {};
    if (!home.empty() && FolderStat(home, &st) && st.st_uid != 0) {
      // The copy the tool started itself, given the user's HOME.
      if (given && st.st_uid != invoker) return UserState{};
      user.uid = st.st_uid;
      if (!AccountOf(user.uid, nullptr, &user.gid)) user.gid = st.st_gid;
    } else if (given) {
      // sudo or pkexec with root's HOME: the invoking user's account.
      user.uid = invoker;
      if (!AccountOf(user.uid, &home, &user.gid) || home.empty() || home[0] != '/') return UserState{};
      uint32_t group = 0;
      if (IdFromEnv("SUDO_GID", &group)) user.gid = group;
    }
    // The state folder from the environment counts only when the chosen user owns it; otherwise
    // the home default is used.
    if (user.uid != 0 && !state.empty() && !(FolderStat(state, &st) && st.st_uid == user.uid)) state.clear();
  }
  // The file is XDG_STATE_HOME/flintdesk/FirmwareState.ini, else
  // HOME/.local/state/flintdesk/FirmwareState.ini; with neither, base stays empty.
  if (!state.empty()) {
    user.base = state;
    user.below = {"flintdesk", "FirmwareState.ini"};
  } else if (!home.empty()) {
    user.base = home;
    user.below = {".local", "state", "flintdesk", "FirmwareState.ini"};
  }
  return user;
}

// Runs fn directly when the effective uid already is the user's. As root it runs fn on a thread
// that first drops to the user's group and ids; as anyone else it returns false without running
// fn. It returns true only when fn ran.
bool RunAsUser(const UserState& user, const std::function<void()>& fn) {
  if (geteuid() == user.uid) {
    fn();
    return true;
  }
  if (geteuid() != 0) return false;
  bool ran = false;
  // The kernel keeps ids per thread; the C library's calls would give them
  // to every thread of the process, so the system calls are made directly.
  // The thread cannot take root's ids back and ends with fn.
  std::thread worker([&] {
    const gid_t groups[1] = {user.gid};
    // Groups first, then gid, then uid: once the uid is dropped the thread could no longer change
    // the others.
    if (syscall(SYS_setgroups, 1, groups) != 0) return;
    if (syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0) return;
    if (syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) return;
    fn();
    ran = true;
  });
  worker.join();
  return ran;
}

// Returns the user file's path when its folders exist, or when one is missing and none are to be
// made. It returns "" when a folder is not the user's, when making fails, or when making is asked
// for under other ids.
std::string UserStatePathOf(const UserState& user, bool make) {
  if (!user.Found()) return "";
  if (make && geteuid() != user.uid) return "";  // made only by the user
  // All names but the last are folders; the last is the file.
  const std::vector<std::string> folders(user.below.begin(), user.below.end() - 1);
  bool missing = false;
  const int dir = OpenUserFolders(user, folders, make, &missing);
  if (dir >= 0) close(dir);
  // Not made yet (and not to be made now): the path it will have.
  return dir >= 0 || (missing && !make) ? user.Path() : std::string();
}

std::string UserStatePath(bool make) { return UserStatePathOf(FindUserState(), make); }

std::string ReadUserStateValue(const UserState& user) {
  if (!user.Found()) return "";
  const std::vector<std::string> folders(user.below.begin(), user.below.end() - 1);
  bool missing = false;
  const int dir = OpenUserFolders(user, folders, false, &missing);
  if (dir < 0) return "";
  // O_NONBLOCK keeps a FIFO placed there from holding up the open; the type and owner checks below
  // then refuse anything but the user's regular file.
  const int fd = openat(dir, user.below.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  close(dir);
  if (fd < 0) return "";
  struct stat st {};
  std::string text;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user.uid &&
      uint64_t(st.st_size) <= kMaxStateFileBytes) {
    // One byte more than the limit, so a file that grew past it shows as got exceeding the bound.
    std::vector<char> buffer(kMaxStateFileBytes + 1);
    size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    // A file that grew past the bound meanwhile reads as none.
    if (got <= kMaxStateFileBytes) text.assign(buffer.data(), got);
  }
  close(fd);
  return IniValue(text, kSection, kKey);
}

namespace {

// A single read of at most kMaxAdapterBytes bytes, with trailing newlines, spaces and carriage
// returns dropped.
std::string ReadSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[kMaxAdapterBytes + 1];
  const ssize_t n = read(fd, buffer, sizeof(buffer) - 1);
  close(fd);
  if (n <= 0) return "";
  // Bytes of image per SendFwChunk call; the last chunk carries the remainder, e.g. a 2500-byte
  // image goes as 1024, 1024 and 452.
  std::string text(buffer, size_t(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

const char kUsbKey[] = "SOFTWARE\\WOW6432Node\\PassThruSupport.04.04\\VRX_USB_J2534";

}  // namespace

// Finds the USB serial number of the device behind a serial port through sysRoot's sysfs. It
// returns "" when the port is not below /dev, no USB ancestor is found, or the serial is blank.
std::string UsbSerialOfPort(const std::string& sysRoot, const std::string& portPath) {
  // A port that is gone keeps its name (the sysfs entry is gone then too).
  std::string device = RealPath(portPath);
  if (device.empty()) device = portPath;
  // A path holding "/.." is refused so the name cannot climb out of class/tty.
  if (device.compare(0, 5, "/dev/") != 0 || device.find("/..") != std::string::npos) return "";
  // sysfs names a device below /dev with '!' for each '/' ("pts!3").
  std::string name = device.substr(5);
  for (char& c : name) c = c == '/' ? '!' : c;
  const std::string root = RealPath(sysRoot);
  if (root.empty()) return "";
  std::string at = RealPath(sysRoot + "/class/tty/" + name + "/device");
  // Up to the USB device, which carries idVendor, idProduct and serial.
  while (at.size() > root.size() && at.compare(0, root.size() + 1, root + "/") == 0) {
    if (!ReadSmallFile(at + "/idVendor").empty() && !ReadSmallFile(at + "/idProduct").empty()) {
      const std::string serial = Bounded(ReadSmallFile(at + "/serial"));
      return serial.find_first_not_of(' ') == std::string::npos ? std::string() : serial;
    }
    at = at.substr(0, at.rfind('/'));
    if (!IsDirectory(at)) break;
  }
  return "";
}

std::string UnitIdentity(const std::string& deviceName) {
  if (deviceName == "VRX_USB_J2534" || deviceName == "VRX_USB_J2534_UDS_SIM") {
    // The library opens the first candidate that answers: with several the
    // tool cannot tell which one it is.
    const std::vector<std::string> ports = plat::serial::FindUsbPorts("303A", "1001");
    // Zero or several ports give no identity.
    if (ports.size() != 1) return "";
    // TIDELINK_SYSFS_ROOT replaces /sys when set and non-empty.
    const char* root = getenv("TIDELINK_SYSFS_ROOT");
    const std::string serial = UsbSerialOfPort(root != nullptr && *root != '\0' ? root : "/sys", ports[0]);
    return serial.empty() ? "" : "USB serial " + serial;
  }
  if (deviceName == "VRX_WIFI_MQTT_J2534") {
    std::string stored;
    if (!CRegistry::GetInstance()->ReadString(HKEY_LOCAL_MACHINE, kUsbKey, "MQTT", stored)) return "";
    // The id is the text after the first ';' of the stored value; no ';' or nothing after it gives
    // "".
    const size_t semicolon = stored.find(';');
    if (semicolon == std::string::npos) return "";
    const std::string id = Bounded(stored.substr(semicolon + 1));
    return id.empty() ? "" : "MQTT device " + id;
  }
  if (deviceName == "VRX_WIFIAP_J2534") {
    DWORD address = 0;
    if (!CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, kUsbKey, "SSDP", address) || address == 0) {
      return "";
    }
    char text[32];
    // The stored DWORD is printed most significant byte first, as four decimal numbers.
    snprintf(text, sizeof(text), "address %u.%u.%u.%u", unsigned(address >> 24) & 0xFF,
             unsigned(address >> 16) & 0xFF, unsigned(address >> 8) & 0xFF, unsigned(address) & 0xFF);
    return text;
  }
  return "";
}

// Example: adapter "fw: 1.2", unit "USB serial X", 65536 of 200000 gives "fw: 1.2" (USB serial X)
// holds up to 65536 of 200000 bytes, with the quotes; callers add "of an image" after it.
std::string DescribePart(const PartImage& part) {
  return "\"" + part.adapter + "\"" + (part.unit.empty() ? std::string() : " (" + part.unit + ")") +
         " holds up to " + std::to_string(part.bytes) + " of " +
         std::to_string(part.total) + " bytes";
}

}  // namespace fdstate
