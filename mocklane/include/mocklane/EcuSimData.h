// The simulated ECU's response table and its file Ecu_Sim_data.json.
//
// CECU_Sim_JsonData holds the whole file as a property tree (every value a
// text, children in file order; unknown members are kept and written back).
// Entries live in the array member "ECU_UDS_ISO_14229"; each has "SID" and
// "DID" (hexadecimal texts, matched exactly), "data_type", "value", "PDU",
// "title" and "data_encryption". The simulator's CAN settings live in
// "ECU_Config" (send_id, recive_id as decimal texts; baud).
//
// No operation here throws: file and JSON failures become results and a
// text in LastError(); the tree is never left half-replaced.
//
// Threads: the window thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

// Why a parsed file is not shaped as the table expects ("" when it is): the
// top level must be an object; "ECU_UDS_ISO_14229", when there, an array of
// objects.
std::string ShapeError(const boost::property_tree::ptree& root);

}  // namespace mocklane

class CECU_Sim_JsonData {
 public:
  // Replaces the tree by the file's contents and fills the rows (keys in
  // file order) and the six headers; true. A file that cannot be read or
  // parsed ("Error parsing JSON file '<path>': <reason>"), is nested deeper
  // than kMaxDataFileDepth, or is not shaped as the table expects
  // (mocklane::ShapeError) is refused: false, LastError() says why, the
  // rows, entries and config given are empty, and the file loaded before
  // stays loaded (tree, path, HasData). A member missing in an element
  // stops the rows there ("An unexpected error occurred: ..."; true).
  // entries (optional) receives the same rows as field records.
  bool LoadJson(EcuConfig& config, EcuRowMap& rows, EcuHeaderMap& headers, const std::string& path,
                EcuEntryMap* entries = nullptr);

  // Rebuilds headers and rows from the tree (new keys, same order).
  void FillRows(EcuRowMap& rows, EcuHeaderMap& headers, EcuEntryMap* entries = nullptr);

  // True when a file was loaded successfully and the tree holds its contents
  // (a refused load afterwards keeps it).
  bool HasData() const { return m_bHasData; }
  const std::string& Path() const { return m_strPath; }

  bool FindEntry(const std::string& sid, const std::string& did) const;
  // False for a duplicate SID and DID, and, for data type exactly "hex",
  // when the value is not hexadecimal (hexOk then 0; otherwise 1). Without a
  // loaded file nothing is added (false, hexOk untouched).
  bool AddEntry(uint8_t& hexOk, const std::string& sid, const std::string& did, const std::string& dataType,
                const std::string& value, const std::string& title, const std::string& pdu);
  // Sets value, data_type, title and PDU of the first matching entry.
  bool UpdateEntry(const std::string& sid, const std::string& did, const std::string& dataType,
                   const std::string& value, const std::string& title, const std::string& pdu);
  // Removes the first matching entry.
  bool DeleteEntry(const std::string& sid, const std::string& did);

  // Writes the tree to the path of the last good load through the one file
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
