// The simulated ECU's table of data identifiers (DIDs) and its file
// ECU_Sim_DID.xml, a Boost XML archive without header beside the host
// program.
//
// CECU_Sim_DIDInterface is the table's contract; CECU_Sim_DID holds the
// rows and reads and writes whole-table archives; CECU_Sim_DID_Use is the
// implementation that the library creates. DidRecord is the fixed-width
// form of a row that crosses the J2534 interface: seven NUL-terminated
// texts. No class here takes a lock; the owner serialises the calls.
// Nothing here throws: file, archive and decoding errors are caught and
// reported through the results.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/serialization/map.hpp>
#include <boost/serialization/nvp.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/utility.hpp>

// One row of the table.
class CECU_Sim_0x22_DID_table {
 public:
  std::string clsid;           // the row's key: a random UUID text
  std::string ecu_did_req;     // the DID as hexadecimal text ("F190")
  std::string ecu_did_resp;    // the response bytes as hexadecimal text
  std::string ecu_did_name;
  std::string ecu_did_unit;
  std::string ecu_did_fomula;
  std::string ecu_did_notes;

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& BOOST_SERIALIZATION_NVP(clsid);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_req);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_resp);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_name);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_unit);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_fomula);
    ar& BOOST_SERIALIZATION_NVP(ecu_did_notes);
  }
};

// The root object of the file.
class CECU_Sim_DIDUsr {
 public:
  CECU_Sim_DIDUsr();

  std::string m_strUser_Comment;
  std::string m_strTableName;  // "ECU_Sim_DID"; not written to the file
  std::map<std::string, CECU_Sim_0x22_DID_table> ECU_Sim_DID;

  template <class Archive>
  void serialize(Archive& ar, const unsigned int /*version*/) {
    ar& BOOST_SERIALIZATION_NVP(m_strUser_Comment);
    ar& BOOST_SERIALIZATION_NVP(ECU_Sim_DID);
  }
};

// Fixed-width row: seven NUL-terminated texts, 2,343 bytes.
#pragma pack(push, 1)
struct DidRecord {
  char clsid[129];
  char ecu_did_req[33];
  char ecu_did_resp[513];
  char ecu_did_name[513];
  char ecu_did_unit[129];
  char ecu_did_fomula[513];
  char ecu_did_notes[513];
};
#pragma pack(pop)
static_assert(sizeof(DidRecord) == 2343, "DidRecord is 2,343 bytes");

namespace ecusim {
// The row's texts in the record. Each text is cut to its field (the field's
// size minus one) and always NUL-terminated.
void RowToRecord(const CECU_Sim_0x22_DID_table& row, DidRecord& out);
// The record's texts as a row. A field without NUL is read up to its end
// and no further.
CECU_Sim_0x22_DID_table RecordToRow(const DidRecord& record);
// Copies text into a field of `size` bytes: at most size - 1 characters,
// then NUL. Returns false when the text had to be cut.
bool PutField(char* field, size_t size, const std::string& text);
// Reads a field of `size` bytes up to its first NUL or its end.
std::string GetField(const char* field, size_t size);
// Decodes hexadecimal text (two digits a byte, either case): false for an
// odd number of digits or a character that is not a hexadecimal digit.
bool DecodeHex(const std::string& text, std::string& out);
// Upper-case hexadecimal text of the bytes.
std::string EncodeHex(const uint8_t* data, size_t size);
}  // namespace ecusim

class CECU_Sim_DIDBase {
 public:
  virtual ~CECU_Sim_DIDBase() = default;
};

class CECU_Sim_DIDInterface : public CECU_Sim_DIDBase {
 public:
  ~CECU_Sim_DIDInterface() override = default;
  // Adds a row built from the record, under a new key; 0 for null, else 1.
  virtual int AddRecord(const DidRecord* record) = 0;
  // Adds a row parsed from a one-row archive text, under a new key.
  virtual bool AddRecordXml(const std::string& xml) = 0;
  // Fills out (existing keys kept) with every row; returns the row count.
  virtual int GetRecords(std::map<std::string, DidRecord>& out) = 0;
  virtual bool Reserved(const std::string& unused) = 0;
  // Replaces the seven texts of the row with that key; 0 for null, else 1.
  virtual int UpdateRecord(const std::string& key, const DidRecord* record) = 0;
  virtual bool UpdateRecordXml(const std::string& key, const std::string& xml) = 0;
  // Copies the row's texts into *out; 1 when found, 0 when not or null.
  virtual int GetRecord(const std::string& key, DidRecord* out) = 0;
  virtual bool ExportRecordXml(const std::string& key, std::string* xml) = 0;
  virtual int DeleteRecord(const std::string& key) = 0;
  virtual bool LoadXmlText(const std::string& xml) = 0;
  virtual bool SaveXmlText(std::string* xml) = 0;
  virtual int OpenFile(const std::string& path) = 0;
  virtual int Save() = 0;
  virtual int GetColumns(std::map<std::string, std::string>& out) = 0;
};

class CECU_Sim_DID : public CECU_Sim_DIDInterface {
 public:
  // The table of the file at path ("\XML_Db\ECU_Sim_DID .xml" below the
  // current folder when empty).
  explicit CECU_Sim_DID(const std::string& path);
  // Saves the table to the path member (see Save).
  ~CECU_Sim_DID() override;

  // Replaces the whole table from a whole-table archive text (root
  // m_ECU_Sim_DIDUsr); an empty text changes nothing. False on a parse
  // error (the rows read so far stay).
  bool LoadXmlText(const std::string& xml) override;
  // The whole table as an archive text; false for null or on an error.
  bool SaveXmlText(std::string* xml) override;

  // Size bound of a table file: the DWORD "DidTableMaxSize" (bytes) of the
  // library's key, else 16 MiB.
  static constexpr uint64_t kDefaultMaxTableSize = 16ull * 1024 * 1024;
  static uint64_t MaxTableSize();

  // Reads the file into the table: true when it parsed. The file is found
  // as the one file writer finds it for SaveFile (its walk and link rule,
  // plat::OpenCheckedForRead: a link of another user or to another user's
  // file is not followed; the file is then protected) and read from that
  // descriptor; SaveFile then gives the table no permission the file read
  // lacked. False (empty table) when it is missing, cannot be read, is
  // larger than MaxTableSize() (not read then) or does not parse. A damaged or oversized file is first
  // copied whole to "<path>.bad" through the one file writer (checked and
  // synced); when that copy cannot be made, or the file cannot be read at
  // all, the file is protected: SaveFile never writes it (logged), and the
  // table serves from memory only.
  bool LoadFile(const std::string& path);
  // Writes the table to the file through the one file writer
  // (platform/checked_file_writer.h); false when it cannot be written or the
  // file is protected (see LoadFile).
  bool SaveFile(const std::string& path);

  // The one rule for every change of the table on disk (row adds, the
  // default rows): under the file writer's lock, against the file as it is
  // now. The file is opened with the one file writer as a read-modify-write
  // (CCheckedFileWriter::Options::readModifyWrite: the lock of the file's
  // name is held from the read to the commit, so two writers take turns,
  // and the commit is refused when the content changed since the read),
  // read whole from the descriptor the writer found (ReadCurrent) and
  // parsed; the change is applied to that fresh table, which is saved only
  // when its archive stays within MaxTableSize(). A refused commit (a hand
  // edit meanwhile) starts the step again with the newer file, at most
  // kUpdateAttempts times. A missing file starts from this object's table;
  // a file that cannot be read whole or does not parse refuses the change
  // (nothing written), except the damaged or oversized file LoadFile kept
  // as ".bad", which starts from an empty table. On success this object
  // holds the saved table. False with *why (the reason) otherwise; the file
  // and this object are then unchanged. change may refuse (false, *why).
  static constexpr int kUpdateAttempts = 8;
  using TableChange = std::function<bool(CECU_Sim_DIDUsr& table, std::string* why)>;
  bool UpdateFile(const std::string& path, const TableChange& change, std::string* why);
  // Reads the file again when it is not the one this object last read or
  // wrote (device, inode, size, modification or change time) and replaces
  // the table by its rows when it parses whole; a file that does not (a
  // hand edit half done) leaves the table as it is. True when replaced.
  // Never writes.
  bool ReloadIfChanged(const std::string& path);
  // The whole table as its archive text, and an archive text parsed into a
  // table (false when it is not a whole table).
  static bool TableText(const CECU_Sim_DIDUsr& root, std::string* text);
  static bool ParseTableText(const std::string& text, CECU_Sim_DIDUsr* root);

  const CECU_Sim_DIDUsr& Root() const { return m_root; }
  // The rows in memory only (a table that cannot be saved).
  CECU_Sim_DIDUsr& MutableRoot() { return m_root; }
  const std::string& PathMember() const { return m_strPath; }
  // The destructor then leaves the file alone (for an owner that saves
  // every change itself).
  void DisableSaveOnDestroy() { m_bSaveOnDestroy = false; }

 protected:
  CECU_Sim_DID() = default;
  static bool KeepBadCopy(int fd, const std::string& path, const struct stat& st);

  CECU_Sim_DIDUsr m_root;
  std::string m_strPath;
  // A file that LoadFile could not read or keep; SaveFile leaves it alone.
  std::string m_strProtected;
  // The mode of the file LoadFile read: SaveFile's file gets no more.
  mode_t m_loadedMode = 0;
  bool m_bLoadedMode = false;
  // Whether the destructor saves (the library's table is saved by its
  // owner instead; see SimDidTable).
  bool m_bSaveOnDestroy = true;
  // What marks one version of the file: its identity, size and times.
  struct FileStamp {
    bool valid = false;
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileStamp& o) const {
      return valid == o.valid && dev == o.dev && ino == o.ino && size == o.size && mtimeNs == o.mtimeNs &&
             ctimeNs == o.ctimeNs;
    }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
  };
  static FileStamp StampOf(const struct stat& st);
  // The file as this object last read or wrote it, and the damaged file
  // LoadFile kept as ".bad".
  FileStamp m_stamp;
  FileStamp m_badStamp;
  FileStamp m_refusedStamp;  // a file ReloadIfChanged could not parse
};

class CECU_Sim_DID_Use : public CECU_Sim_DID {
 public:
  // The table of "ECU_Sim_DID.xml" in the host program's folder.
  CECU_Sim_DID_Use();
  ~CECU_Sim_DID_Use() override;

  int AddRecord(const DidRecord* record) override;
  bool AddRecordXml(const std::string& xml) override;
  int GetRecords(std::map<std::string, DidRecord>& out) override;
  bool Reserved(const std::string& unused) override { return true; }
  int UpdateRecord(const std::string& key, const DidRecord* record) override;
  bool UpdateRecordXml(const std::string& key, const std::string& xml) override;
  int GetRecord(const std::string& key, DidRecord* out) override;
  bool ExportRecordXml(const std::string& key, std::string* xml) override;
  int DeleteRecord(const std::string& key) override;
  bool LoadXmlText(const std::string& xml) override { return true; }
  bool SaveXmlText(std::string* xml) override { return true; }
  // Sets the path member ("\XML_Db\ECU_Sim_DID.xml" when empty) and loads
  // the file as given; 0 whatever the load did.
  int OpenFile(const std::string& path) override;
  // Writes this object's whole table to the host program's folder joined
  // with the path member (the last writer wins; the library's own table
  // writes go through UpdateFile); 0 when written, -1 when not.
  int Save() override;
  // The file Save writes and the library's table writes change.
  std::string FilePath() const;
  int GetColumns(std::map<std::string, std::string>& out) override;

  // Adds a row under a new key and returns that key.
  std::string AddRow(CECU_Sim_0x22_DID_table row);
};

// Parses a one-row archive text (any root element name); false on error.
bool ParseDidRowXml(const std::string& xml, CECU_Sim_0x22_DID_table& row);
