// The simulated ECU's response table and its file Ecu_Sim_data.json.
//
// CECU_Sim_JsonData holds the whole file as a property tree (children in
// file order; unknown members are kept and written back) and, beside it,
// the JSON kind of every value whose kind the tree's shape does not tell
// (numbers, true, false, null, empty arrays and objects), so that a save
// writes back exactly the kinds it read. Entries live in the array member
// "ECU_UDS_ISO_14229"; each has "SID" and "DID" (hexadecimal texts, matched
// exactly), "data_type", "value", "PDU", "title" and "data_encryption". The
// simulator's CAN settings live in "ECU_Config", an array of objects
// (send_id, recive_id as decimal texts; baud).
//
// A file is loaded only when every member the tool reads has the kind the
// tool writes (see mocklane::FormError): what is shown, uploaded and saved
// is what the file says, never a converted or truncated form.
//
// No operation here throws: file and JSON failures become results and a
// text in LastError(); the tree is never left half-replaced.
//
// Threads: a model is used by one thread at a time (the window thread);
// ReadEcuFile may run on any thread, on data of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/property_tree/ptree.hpp>

// CAN settings read by a load: identifiers as "%X" texts, baud unchanged.
struct EcuConfig {
  std::string TxId;   // from send_id
  std::string RxId;   // from recive_id
  std::string Baud;   // from baud
};

// One table entry as the file holds it.
struct EcuEntry {
  std::string SID, DID, DataType, Value, PDU, Title;
};

typedef std::map<uint16_t, std::string> EcuHeaderMap;   // column -> header text
typedef std::map<std::string, std::string> EcuRowMap;   // row key -> row text
typedef std::map<std::string, EcuEntry> EcuEntryMap;    // row key -> entry fields

// The kind of a JSON value.
enum class JsonKind : uint8_t { kString, kNumber, kLiteral /* true, false, null */, kArray, kObject };
// Kinds of the tree's nodes that their shape does not tell. A node without
// an entry is a string when it has no children, an array when all its
// children have empty keys, an object otherwise.
typedef std::unordered_map<const boost::property_tree::ptree*, JsonKind> JsonKindMap;

// A data file read and checked by ReadEcuFile, for a model to take over
// (CECU_Sim_JsonData::Adopt). Not copyable: the kinds point into the tree.
struct EcuFileContent {
  EcuFileContent() = default;
  EcuFileContent(const EcuFileContent&) = delete;
  EcuFileContent& operator=(const EcuFileContent&) = delete;

  std::string path;
  boost::property_tree::ptree tree;
  JsonKindMap kinds;
  EcuConfig config;
  EcuRowMap rows;        // keys in file order
  EcuEntryMap entries;   // the same rows as field records
  EcuHeaderMap headers;  // the six headers
  // Refused (nothing else is set): why, as shown to the user.
  std::string error;
  bool cancelled = false;
  // Loaded, but a member missing in an element stopped the walk there
  // ("An unexpected error occurred: ..."); the rows before it are kept.
  std::string warning;
};

namespace mocklane {

// True when the whole text is "0x" followed by hexadecimal digits, or
// hexadecimal digits alone (at least one digit; lower-case x only).
bool IsHexText(const std::string& text);

// Row text of an entry: "0x" SID ";" DID ";" type ";" value ";" PDU ";" title.
std::string RowText(const EcuEntry& e);

// Splits a row text at ';' into its fields (fields past the text are empty).
std::vector<std::string> SplitRow(const std::string& text);

// The six column headers "SID", "DID", "DATA TYPE", "VALUE", "PDU", "Title".
void SetHeaders(EcuHeaderMap& headers);

// Arrays and objects may nest at most this deep in a data file (the file
// itself uses three levels).
constexpr size_t kMaxDataFileDepth = 64;

// Largest identifier of each field: SID one byte, DID two bytes, the
// simulator's CAN identifiers 29 bits.
constexpr uint32_t kMaxSid = 0xFF;
constexpr uint32_t kMaxDid = 0xFFFF;
constexpr uint32_t kMaxCanId = 0x1FFFFFFF;

// A hexadecimal identifier: one or more hexadecimal digits (either case,
// no prefix, no blanks) whose value is at most max. False, value
// untouched, otherwise.
bool HexIdentifier(const std::string& text, uint32_t max, uint32_t& value);
// The same for decimal digits (the CAN identifiers of "ECU_Config").
bool DecimalIdentifier(const std::string& text, uint32_t max, uint32_t& value);
// What a bad identifier is not, for messages: "a service identifier (1 or
// 2 hexadecimal digits, at most FF)" and so on.
std::string IdentifierRule(const char* what, uint32_t max, bool decimal = false);

// The kind of a node: its entry in kinds, else what its shape says.
JsonKind KindOf(const boost::property_tree::ptree& node, const JsonKindMap& kinds);

// Why a parsed file is not loaded ("" when it may be), naming the first
// member at fault in file order: the top level must be an object;
// "ECU_Config" an array of objects whose "send_id" and "recive_id" are
// strings of decimal CAN identifiers and "baud" a string;
// "ECU_UDS_ISO_14229" an array of objects (or "", the form an emptied
// table was saved in) whose "SID", "DID", "data_type", "value", "PDU" and
// "title" are strings, "SID" a service identifier and "DID" a data
// identifier (HexIdentifier with kMaxSid, kMaxDid). Members the tool does
// not read may be of any kind. No object anywhere may name a member twice
// (readers differ in which value they take; both are named), and no two
// entries may have the same SID and DID numbers (both are named: Update
// and Delete find an entry by them).
std::string FormError(const boost::property_tree::ptree& root, const JsonKindMap& kinds);

// The tree as JSON text in the indented form of the property tree's writer
// (four blanks a level, a line end after the closing brace), every node
// written as the kind KindOf gives it; the top level is an object.
std::string JsonText(const boost::property_tree::ptree& root, const JsonKindMap& kinds);

}  // namespace mocklane

// Reads, parses and checks the data file at path and builds its rows, on
// the calling thread, touching nothing shared (the row keys' random
// numbers come from a generator of the thread). A set cancel flag ends the
// work at its next step (content.cancelled, content.error "Cancelled.").
// Refusals as for CECU_Sim_JsonData::LoadJson. Never throws.
void ReadEcuFile(const std::string& path, EcuFileContent& content, const std::atomic<bool>* cancel = nullptr);

class CECU_Sim_JsonData {
 public:
  // Replaces the tree by the file's contents and fills the rows (keys in
  // file order) and the six headers; true. A file that cannot be read or
  // parsed ("Error parsing JSON file '<path>': <reason>"), is nested deeper
  // than kMaxDataFileDepth, or has a member of another kind or a bad
  // identifier (mocklane::FormError: "The file '<path>' is not an ECU data
  // file: <fault>; it was not loaded.") is refused: false, LastError() says
  // why, the rows, entries and config given are empty, and the file loaded
  // before stays loaded (tree, path, HasData). A member missing in an
  // element stops the rows there ("An unexpected error occurred: ...";
  // true). entries (optional) receives the same rows as field records.
  // ReadEcuFile followed by Adopt.
  bool LoadJson(EcuConfig& config, EcuRowMap& rows, EcuHeaderMap& headers, const std::string& path,
                EcuEntryMap* entries = nullptr);
  // Takes over a file read by ReadEcuFile (its tree and kinds; the rest of
  // content stays for the caller): true. A refused content changes
  // nothing: false, LastError() is its error. LastError() is the content's
  // warning otherwise.
  bool Adopt(EcuFileContent& content);

  // Rebuilds headers and rows from the tree (new keys, same order).
  void FillRows(EcuRowMap& rows, EcuHeaderMap& headers, EcuEntryMap* entries = nullptr);

  // True when a file was loaded successfully and the tree holds its contents
  // (a refused load afterwards keeps it).
  bool HasData() const { return m_bHasData; }
  const std::string& Path() const { return m_strPath; }

  // Entries are found by their SID and DID: the same numbers when both
  // texts are identifiers of their field ("22" and "022" are one SID),
  // else the same text. A loaded file holds one entry of each.
  bool FindEntry(const std::string& sid, const std::string& did) const;
  // False for a duplicate SID and DID, for a SID or DID that is not an
  // identifier of its field (mocklane::HexIdentifier), and, for data type
  // exactly "hex", when the value is not hexadecimal (hexOk then 0;
  // otherwise 1). Without a loaded file nothing is added (false, hexOk
  // untouched).
  bool AddEntry(uint8_t& hexOk, const std::string& sid, const std::string& did, const std::string& dataType,
                const std::string& value, const std::string& title, const std::string& pdu);
  // Sets value, data_type, title and PDU of the entry of this SID and DID.
  bool UpdateEntry(const std::string& sid, const std::string& did, const std::string& dataType,
                   const std::string& value, const std::string& title, const std::string& pdu);
  // Removes the entry of this SID and DID. An emptied table stays an array.
  bool DeleteEntry(const std::string& sid, const std::string& did);

  // Writes the tree (mocklane::JsonText: every value of the kind it was
  // read as) to the path of the last good load through the one file
  // writer (platform/checked_file_writer.h): the old file stays whole when
  // anything fails; a symbolic link reaches the user's own file it names; a
  // hard link is not split; a read-only file is refused; a writable file in
  // a read-only folder is written in place. False (LastError() says why)
  // without a good load or on a failure.
  bool SaveJson();

  const std::string& LastError() const { return m_strError; }
  const boost::property_tree::ptree& Tree() const { return m_tree; }

 private:
  boost::property_tree::ptree* Table();

  boost::property_tree::ptree m_tree;
  JsonKindMap m_kinds;
  std::string m_strPath;
  bool m_bHasData = false;
  std::string m_strError;
};

namespace mocklane {

// Identifier text to number: an odd length gets a leading "0", the text is
// read as pairs of hexadecimal digits (either case) and the bytes are folded
// in order into 32 bits (only the last four bytes remain); "" gives 0.
// False, number untouched, when a character is not a hexadecimal digit.
bool IdTextToNumber(const std::string& text, uint32_t& number);

// The leading hexadecimal number of a text ("0x" prefix accepted; reading
// stops at the first other character; 0 when there is none).
unsigned long LeadingHex(const std::string& text);

// Reads the adapter's device information (a JSON object): walks its
// top-level members in order, takes "seed" into seed, and stops at
// "version": true when that text begins with "ECU Simulator". Text that is
// not a JSON object gives false.
bool ParseDeviceInfo(const std::string& json, std::string& seed);

}  // namespace mocklane
