// The DID table family and its XML archives.
#include "ecusim/EcuSimDid.h"

#include <fcntl.h>
#include <platform/checked_file_writer.h>
#include <platform/file_reader.h>
#include <platform/winapi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/xml_iarchive.hpp>
#include <boost/archive/xml_oarchive.hpp>

#include "common/FileLogMsg.h"
#include "common/Registry.h"
#include "common/Util.h"

namespace {

const char kDefaultComment[] = "https://tidelink.example/ecu-sim table v1.0";
const char kTableName[] = "ECU_Sim_DID";
const char kRootName[] = "m_ECU_Sim_DIDUsr";
// Reads pass this name for a row's root, but with tag checking off and CheckShape accepting any
// root name, it need not equal kRowRootWritten, which ExportRecordXml writes.
const char kRowRootRead[] = "obj_ECU_Sim_DID_table";
const char kRowRootWritten[] = "pobj_CECU_Sim_0x22_DID_table";
const char kDefaultDbPath[] = "\\XML_Db\\ECU_Sim_DID.xml";
const char kCtorDbPath[] = "\\XML_Db\\ECU_Sim_DID .xml";

const unsigned kArchiveFlags = boost::archive::no_header;
// Written archives carry no header; reads also turn off the library's tag-name check, whose job
// CheckShape does first.
const unsigned kReadFlags = boost::archive::no_header | boost::archive::no_xml_tag_checking;

#define DIDLOG(...) CFileLogMsg::GetInstance()->Log(CFileLogMsg::LEVEL_INFO, __VA_ARGS__)

// The element names of an archive, checked before the archive library sees
// it: elements nest properly, the root may have any name and every inner
// element has the name of its place. The archive library then reads with
// its own name check turned off (that check reads past the expected name
// when a name in the file is longer).
struct Element {
  std::string name;
  std::vector<Element> children;
};

// Works only on '<' to '>' spans with a stack of open elements; a tag ending in '/' is never
// pushed, and text between tags is skipped.
bool ParseElements(const std::string& xml, Element& root) {
  std::vector<Element*> open;
  bool haveRoot = false;
  size_t at = 0;
  while ((at = xml.find('<', at)) != std::string::npos) {
    const size_t close = xml.find('>', at);
    if (close == std::string::npos) return false;
    const std::string tag = xml.substr(at + 1, close - at - 1);
    at = close + 1;
    if (tag.empty()) return false;
    if (tag[0] == '?' || tag[0] == '!') continue;  // declaration, comment
    if (tag[0] == '/') {
      const std::string name = tag.substr(1);
      // A closing tag must name the innermost open element, so <a><b></a> fails.
      if (open.empty() || open.back()->name != name) return false;
      open.pop_back();
      continue;
    }
    // The name ends at the first blank or '/', so "<count/>" yields count and "<item a=\"1\">"
    // yields item.
    const size_t nameEnd = tag.find_first_of(" \t\r\n/");
    Element e;
    e.name = tag.substr(0, nameEnd);
    if (e.name.empty()) return false;
    const bool empty = tag.back() == '/';
    Element* placed;
    if (open.empty()) {
      if (haveRoot) return false;  // a second root
      // The root is copied into the caller's object and placed points there, so its children are
      // added in place.
      root = e;
      haveRoot = true;
      placed = &root;
    } else {
      open.back()->children.push_back(e);
      // The pointer stays valid: only the innermost open element gains children, and its parent's
      // vector is not touched again until this element closes.
      placed = &open.back()->children.back();
    }
    if (!empty) open.push_back(placed);
    if (open.size() > 8) return false;  // deeper than any archive of the table
  }
  // True only for exactly one root with every element closed; text with no element at all fails.
  return haveRoot && open.empty();
}

// IsRow matches the children by position, so this order must stay the order in which serialize
// writes a row's fields.
const char* const kRowFields[] = {"clsid", "ecu_did_req", "ecu_did_resp", "ecu_did_name",
                                  "ecu_did_unit", "ecu_did_fomula", "ecu_did_notes"};

bool IsLeaf(const Element& e, const char* name) { return e.name == name && e.children.empty(); }

bool IsRow(const Element& row) {
  // A row is exactly seven leaf elements with these names in this order; an extra, missing or
  // nested field fails.
  if (row.children.size() != 7) return false;
  for (size_t i = 0; i < 7; ++i) {
    if (!IsLeaf(row.children[i], kRowFields[i])) return false;
  }
  return true;
}

bool IsTable(const Element& root) {
  // The accepted shape is root > {m_strUser_Comment, ECU_Sim_DID > {count, item_version,
  // item...}}, each item holding first and a row named second; the root's own name is not checked.
  if (root.children.size() != 2 || !IsLeaf(root.children[0], "m_strUser_Comment")) return false;
  const Element& map = root.children[1];
  if (map.name != "ECU_Sim_DID" || map.children.size() < 2 || !IsLeaf(map.children[0], "count") ||
      !IsLeaf(map.children[1], "item_version")) {
    return false;
  }
  for (size_t i = 2; i < map.children.size(); ++i) {
    const Element& item = map.children[i];
    if (item.name != "item" || item.children.size() != 2 || !IsLeaf(item.children[0], "first") ||
        item.children[1].name != "second" || !IsRow(item.children[1])) {
      return false;
    }
  }
  return true;
}

bool CheckShape(const std::string& xml, bool wholeTable) {
  Element root;
  if (!ParseElements(xml, root)) return false;
  return wholeTable ? IsTable(root) : IsRow(root);
}

template <typename T>
bool ReadArchive(std::istream& in, const char* name, T& object) {
  // Any exception from the archive or the stream is logged and becomes false; object may then hold
  // what was read before the failure.
  try {
    boost::archive::xml_iarchive ia(in, kReadFlags);
    ia >> boost::serialization::make_nvp(name, object);
    return true;
  } catch (const std::exception& e) {
    DIDLOG("CECU_Sim_DID::Load:%s", e.what());
  } catch (...) {
    DIDLOG("CECU_Sim_DID::Load:%s", "unknown error");
  }
  return false;
}

bool WriteRoot(std::ostream& out, const CECU_Sim_DIDUsr& root) {
  try {
    boost::archive::xml_oarchive oa(out, kArchiveFlags);
    oa << boost::serialization::make_nvp(kRootName, root);
    return true;
  } catch (const std::exception& e) {
    DIDLOG("CECU_Sim_DID::Save:%s", e.what());
  } catch (...) {
    DIDLOG("CECU_Sim_DID::Save:%s", "unknown error");
  }
  return false;
}

// An input stream over a string's bytes, without copying them.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(const std::string& text) {
    // The string must outlive the buffer; the const_cast is there only because setg takes char*,
    // and the buffer is only read.
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

// MemoryBuffer is the first base, so it is built before the istream is handed a pointer to it.
class MemoryStream : private MemoryBuffer, public std::istream {
 public:
  explicit MemoryStream(const std::string& text)
      : MemoryBuffer(text), std::istream(static_cast<MemoryBuffer*>(this)) {}
};

std::string HostPath(const std::string& relative) {
  return plat::JoinPath(CUtil::GetInstance()->GetExeFolder(), relative);
}

}  // namespace

// ------------------------------------------------------------------ helpers

namespace ecusim {

bool PutField(char* field, size_t size, const std::string& text) {
  // A size of 0 leaves no room even for the NUL.
  if (field == nullptr || size == 0) return false;
  // At most size - 1 characters are copied: with size 33 and a 40-character text, 32 characters
  // and a NUL are written, and false is returned; an empty text writes only the NUL.
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
  return n == text.size();
}

std::string GetField(const char* field, size_t size) {
  if (field == nullptr) return std::string();
  // The search is bounded by size, so a field filled to its end without a NUL yields all size
  // bytes.
  const void* nul = std::memchr(field, '\0', size);
  const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : size;
  return std::string(field, n);
}

void RowToRecord(const CECU_Sim_0x22_DID_table& row, DidRecord& out) {
  // The fields are filled in DidRecord's order; PutField's result is not passed on, so a cut text
  // is not reported.
  PutField(out.clsid, sizeof(out.clsid), row.clsid);
  PutField(out.ecu_did_req, sizeof(out.ecu_did_req), row.ecu_did_req);
  PutField(out.ecu_did_resp, sizeof(out.ecu_did_resp), row.ecu_did_resp);
  PutField(out.ecu_did_name, sizeof(out.ecu_did_name), row.ecu_did_name);
  PutField(out.ecu_did_unit, sizeof(out.ecu_did_unit), row.ecu_did_unit);
  PutField(out.ecu_did_fomula, sizeof(out.ecu_did_fomula), row.ecu_did_fomula);
  PutField(out.ecu_did_notes, sizeof(out.ecu_did_notes), row.ecu_did_notes);
}

CECU_Sim_0x22_DID_table RecordToRow(const DidRecord& r) {
  CECU_Sim_0x22_DID_table row;
  row.clsid = GetField(r.clsid, sizeof(r.clsid));
  row.ecu_did_req = GetField(r.ecu_did_req, sizeof(r.ecu_did_req));
  row.ecu_did_resp = GetField(r.ecu_did_resp, sizeof(r.ecu_did_resp));
  row.ecu_did_name = GetField(r.ecu_did_name, sizeof(r.ecu_did_name));
  row.ecu_did_unit = GetField(r.ecu_did_unit, sizeof(r.ecu_did_unit));
  row.ecu_did_fomula = GetField(r.ecu_did_fomula, sizeof(r.ecu_did_fomula));
  row.ecu_did_notes = GetField(r.ecu_did_notes, sizeof(r.ecu_did_notes));
  return row;
}

bool DecodeHex(const std::string& text, std::string& out) {
  out.clear();
  // An odd count is rejected before any byte is decoded.
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
  };
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = 0, lo = 0;
    // Example: "0aF1" gives the bytes 0x0A and 0xF1, while "0G" fails and leaves out empty.
    if (!nibble(text[i], hi) || !nibble(text[i + 1], lo)) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

std::string EncodeHex(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first: 0x3C becomes "3C".
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

}  // namespace ecusim

bool ParseDidRowXml(const std::string& xml, CECU_Sim_0x22_DID_table& row) {
  // The shape check runs first, so the archive library, with its own name check off, only reads
  // text of a row's exact shape; row is assigned only on full success.
  if (!CheckShape(xml, false)) return false;
  std::istringstream in(xml);
  CECU_Sim_0x22_DID_table parsed;
  if (!ReadArchive(in, kRowRootRead, parsed)) return false;
  row = parsed;
  return true;
}

// ------------------------------------------------------------------ root

CECU_Sim_DIDUsr::CECU_Sim_DIDUsr() : m_strUser_Comment(kDefaultComment), m_strTableName(kTableName) {}

// ------------------------------------------------------------------ CECU_Sim_DID

CECU_Sim_DID::CECU_Sim_DID(const std::string& path) : m_strPath(path) {
  LoadFile(path.empty() ? plat::NativePath(std::string(".") + kCtorDbPath) : path);
}

CECU_Sim_DID::~CECU_Sim_DID() {
  // Owners that save every change themselves turn this off through DisableSaveOnDestroy.
  if (!m_bSaveOnDestroy) return;
  SaveFile(m_strPath.empty() ? plat::NativePath(std::string(".") + kDefaultDbPath) : m_strPath);
}

uint64_t CECU_Sim_DID::MaxTableSize() {
  DWORD value = 0;
  // A failed read and a value of 0 both fall back to kDefaultMaxTableSize; the value is read on
  // every call, so a change takes effect at the next load or update.
  if (CRegistry::GetInstance()->ReadDWORD(HKEY_LOCAL_MACHINE, CFileLogMsg::kRegistryKey,
                                          "DidTableMaxSize", value) &&
      value != 0) {
    return value;
  }
  return kDefaultMaxTableSize;
}

// Copies the open damaged table (all size bytes, in pieces) to
// "<path>.bad" through the one file writer: complete and synced, or false.
bool CECU_Sim_DID::KeepBadCopy(int fd, const std::string& path, const struct stat& st) {
  const std::string bad = path + ".bad";
  CCheckedFileWriter::Options options;
  options.maxMode = st.st_mode & 0666;  // no more permissions than the table
  // The copy can never be the table file itself.
  options.notSameAs = {path};
  // A derived copy: a file another user left at its name is replaced by ours.
  options.otherOwner = CCheckedFileWriter::OtherOwner::kReplace;
  CCheckedFileWriter writer;
  if (!writer.Open(bad, options)) {
    DIDLOG("CECU_Sim_DID::Load:cannot keep the damaged table: %s", writer.ErrorText().c_str());
    return false;
  }
  std::vector<char> buffer(64 * 1024);
  uint64_t copied = 0;
  for (;;) {
    // pread from offset 0 copies the whole file, however far LoadFile's read loop moved the
    // descriptor's position.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), off_t(copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      DIDLOG("CECU_Sim_DID::Load:cannot read %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    if (n == 0) break;
    // A failed write ends the loop; copied then falls short of st_size, and the check below
    // reports it.
    if (!writer.Write(buffer.data(), size_t(n))) break;
    copied += uint64_t(n);
  }
  // The copy counts only when it matches the size stat gave at load time, so a file that grew or
  // shrank since is not taken as kept.
  if (copied != uint64_t(st.st_size) || !writer.Commit()) {
    DIDLOG("CECU_Sim_DID::Load:cannot keep the damaged table: %s",
           writer.ErrorText().empty() ? "the copy is incomplete" : writer.ErrorText().c_str());
    return false;
  }
  return true;
}

bool CECU_Sim_DID::LoadFile(const std::string& path) {
  const std::string file = plat::NativePath(path);
  // Reset first, so a failed open leaves no mode from an earlier file to limit the next save.
  m_bLoadedMode = false;
  // Opened without blocking and only as a regular file: a FIFO at the
  // path is refused at once.
  // Found as the writer finds it for the save (the same walk and link
  // rule) and read from that descriptor: a link of another user is not
  // followed, and nothing is read that the save would refuse to write.
  std::string why;
  const int fd = plat::OpenCheckedForRead(file, &why, nullptr);
  if (fd < 0) {
    // A missing table is made anew; any other file is left alone.
    if (errno != ENOENT) {
      m_strProtected = file;
      DIDLOG("CECU_Sim_DID::Load:cannot read %s; it is not written", why.c_str());
    }
    return false;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // A directory, device or other non-regular file is protected as well, not overwritten by a save.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    m_strProtected = file;
    DIDLOG("CECU_Sim_DID::Load:%s is not a regular file; it is not written", file.c_str());
    return false;
  }
  // The save gives the table no permission the file read lacked.
  m_loadedMode = st.st_mode & 07777;
  m_bLoadedMode = true;
  // Stamped before the parse, so even a damaged version counts as read and ReloadIfChanged leaves
  // it alone.
  m_stamp = StampOf(st);
  m_root.ECU_Sim_DID.clear();
  bool loaded = false;
  const uint64_t bound = MaxTableSize();
  // An oversized file is not read; loaded stays false, so it takes the .bad path below like a
  // damaged one.
  if (uint64_t(st.st_size) > bound) {
    DIDLOG("CECU_Sim_DID::Load:%s is larger than %llu bytes; refused", file.c_str(),
           static_cast<unsigned long long>(bound));
  } else {
    try {
      std::string text;
      text.reserve(size_t(st.st_size));
      char chunk[65536];
      bool readOk = true;
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) readOk = false;
        if (n <= 0) break;
        if (text.size() + size_t(n) > bound) {
          readOk = false;  // grew past the bound while read
          break;
        }
        text.append(chunk, size_t(n));
      }
      // Text is handed to the archive only after a read that is whole and of the exact table
      // shape.
      if (readOk && CheckShape(text, true)) {
        // The archive reads the text where it is, without a copy.
        MemoryStream archive(text);
        loaded = ReadArchive(archive, kRootName, m_root);
      }
    } catch (...) {
      loaded = false;
    }
  }
  if (loaded) return true;
  // Cleared again because a failed archive read may have left some rows in m_root.
  m_root.ECU_Sim_DID.clear();
  // The damaged file is kept beside, complete and synced, before anything
  // is saved over it; when that cannot be done, the file is not written.
  if (KeepBadCopy(fd, file, st)) {
    m_badStamp = StampOf(st);
  } else {
    m_strProtected = file;
    DIDLOG("CECU_Sim_DID::Load:%s is damaged and could not be kept; the table serves from "
           "memory only and the file is not written",
           file.c_str());
  }
  return false;
}

bool CECU_Sim_DID::SaveFile(const std::string& path) {
  const std::string file = plat::NativePath(path);
  if (!m_strProtected.empty() && file == m_strProtected) {
    DIDLOG("CECU_Sim_DID::Save:%s is kept as it is; not written", file.c_str());
    return false;
  }
  try {
    std::ostringstream text;
    if (!WriteRoot(text, m_root)) return false;
    std::string why;
    CCheckedFileWriter::Options options;
    if (m_bLoadedMode) options.maxMode = m_loadedMode;
    // The mode limit applies only when LoadFile read a file; a new file is written with the
    // writer's default.
    if (!CCheckedFileWriter::WriteWhole(file, text.str(), options, &why)) {
      DIDLOG("CECU_Sim_DID::Save:%s", why.c_str());
      return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool CECU_Sim_DID::TableText(const CECU_Sim_DIDUsr& root, std::string* text) {
  try {
    std::ostringstream out;
    if (!WriteRoot(out, root)) return false;
    *text = out.str();
    return true;
  } catch (...) {
    return false;
  }
}

bool CECU_Sim_DID::ParseTableText(const std::string& text, CECU_Sim_DIDUsr* root) {
  try {
    // Cleared first so the caller never sees rows from a previous table, and cleared again below
    // if the read fails part way.
    root->ECU_Sim_DID.clear();
    if (!CheckShape(text, true)) return false;
    MemoryStream archive(text);
    if (ReadArchive(archive, kRootName, *root)) return true;
  } catch (...) {
  }
  root->ECU_Sim_DID.clear();
  return false;
}

bool CECU_Sim_DID::LoadXmlText(const std::string& xml) {
  // An empty text returns true with the table unchanged; any other text clears the table first, so
  // one that fails the shape check leaves it empty.
  if (xml.empty()) return true;
  m_root.ECU_Sim_DID.clear();
  if (!CheckShape(xml, true)) return false;
  MemoryStream in(xml);
  return ReadArchive(in, kRootName, m_root);
}

bool CECU_Sim_DID::SaveXmlText(std::string* xml) {
  if (xml == nullptr) return false;
  std::ostringstream out;
  if (!WriteRoot(out, m_root)) return false;
  *xml = out.str();
  return true;
}

// ------------------------------------------------------------------ CECU_Sim_DID_Use

CECU_Sim_DID_Use::CECU_Sim_DID_Use() {
  // m_strPath is relative: FilePath joins it to the host folder, which names the same file that is
  // loaded here.
  m_strPath = "ECU_Sim_DID.xml";
  LoadFile(HostPath("\\ECU_Sim_DID.xml"));
}

CECU_Sim_DID_Use::~CECU_Sim_DID_Use() = default;

std::string CECU_Sim_DID_Use::AddRow(CECU_Sim_0x22_DID_table row) {
  // Any clsid the row carried is replaced by a new UUID, so keys never come from the input; row is
  // a copy, so the caller's row is untouched.
  row.clsid = plat::NewUuidText();
  const std::string key = row.clsid;
  m_root.ECU_Sim_DID[key] = row;
  return key;
}

int CECU_Sim_DID_Use::AddRecord(const DidRecord* record) {
  if (record == nullptr) return 0;
  AddRow(ecusim::RecordToRow(*record));
  return 1;
}

bool CECU_Sim_DID_Use::AddRecordXml(const std::string& xml) {
  CECU_Sim_0x22_DID_table row;
  // An empty text adds a row whose fields are all empty apart from its new key.
  if (!xml.empty() && !ParseDidRowXml(xml, row)) return true;  // the slot reports true always
  AddRow(row);
  return true;
}

int CECU_Sim_DID_Use::GetRecords(std::map<std::string, DidRecord>& out) {
  for (const auto& item : m_root.ECU_Sim_DID) {
    DidRecord record;
    // Zeroed so that bytes after each field's NUL are zero, not stack leftovers.
    std::memset(&record, 0, sizeof(record));
    ecusim::RowToRecord(item.second, record);
    // insert keeps any entry already under that key; the count returned is the table's rows, not
    // the entries added.
    out.insert(std::make_pair(item.first, record));
  }
  return static_cast<int>(m_root.ECU_Sim_DID.size());
}

int CECU_Sim_DID_Use::UpdateRecord(const std::string& key, const DidRecord* record) {
  if (record == nullptr) return 0;
  auto it = m_root.ECU_Sim_DID.find(key);
  // The whole row, clsid included, comes from the record; the map key stays key.
  if (it != m_root.ECU_Sim_DID.end()) it->second = ecusim::RecordToRow(*record);
  return 1;
}

bool CECU_Sim_DID_Use::UpdateRecordXml(const std::string& key, const std::string& xml) {
  auto it = m_root.ECU_Sim_DID.find(key);
  // A missing key or an empty text returns true with nothing changed.
  if (it == m_root.ECU_Sim_DID.end() || xml.empty()) return true;
  CECU_Sim_0x22_DID_table row;
  if (!ParseDidRowXml(xml, row)) return false;
  it->second = row;
  return true;
}

int CECU_Sim_DID_Use::GetRecord(const std::string& key, DidRecord* out) {
  if (out == nullptr) return 0;
  auto it = m_root.ECU_Sim_DID.find(key);
  if (it == m_root.ECU_Sim_DID.end()) return 0;
  ecusim::RowToRecord(it->second, *out);
  return 1;
}

bool CECU_Sim_DID_Use::ExportRecordXml(const std::string& key, std::string* xml) {
  if (xml == nullptr) return false;
  auto it = m_root.ECU_Sim_DID.find(key);
  if (it == m_root.ECU_Sim_DID.end()) return false;
  try {
    std::ostringstream out;
    {
      // The archive lives in its own block so that everything it writes is in out before str() is
      // taken.
      boost::archive::xml_oarchive oa(out, kArchiveFlags);
      const CECU_Sim_0x22_DID_table* row = &it->second;
      // Written through a pointer under kRowRootWritten; ParseDidRowXml accepts any root name, so
      // such text reads back.
      oa << boost::serialization::make_nvp(kRowRootWritten, row);
    }
    *xml = out.str();
    return true;
  } catch (...) {
    return false;
  }
}

int CECU_Sim_DID_Use::DeleteRecord(const std::string& key) {
  // erase returns how many rows were removed: 1 for a key present, 0 for one that is not.
  return m_root.ECU_Sim_DID.erase(key) > 0 ? 1 : 0;
}

int CECU_Sim_DID_Use::OpenFile(const std::string& path) {
  m_strPath = path.empty() ? std::string(kDefaultDbPath) : path;
  // The load uses m_strPath as given, while Save and FilePath join it to the host folder.
  LoadFile(m_strPath);
  return 0;
}

std::string CECU_Sim_DID_Use::FilePath() const { return HostPath("\\" + m_strPath); }

int CECU_Sim_DID_Use::Save() { return SaveFile(FilePath()) ? 0 : -1; }

int CECU_Sim_DID_Use::GetColumns(std::map<std::string, std::string>& out) {
  static const struct {
    const char* name;
    const char* type;
  } kColumns[] = {
      {"clsid", "varchar(128)"},         {"ecu_did_req", "varchar(32)"},
      {"ecu_did_resp", "varchar(512)"},  {"ecu_did_name", "varchar(512)"},
      {"ecu_did_unit", "varchar(128)"},  {"ecu_did_fomula", "varchar(512)"},
      {"ecu_did_notes", "varchar(512)"},
  };
  out.clear();
  int number = 0;
  for (const auto& c : kColumns) {
    char key[64];
    // The five-digit position prefix keeps the map's sorted order equal to the column order:
    // 00001_clsid up to 00007_ecu_did_notes.
    std::snprintf(key, sizeof(key), "%05d_%s", ++number, c.name);
    // Each varchar width is its DidRecord field's size minus the NUL: clsid 129 - 1 = 128,
    // ecu_did_req 33 - 1 = 32.
    out[key] = c.type;
  }
  // The count of kColumns.
  return 7;
}
