#include "mocklane/EcuSimData.h"

#include "appservices/TableReply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"

namespace pt = boost::property_tree;

namespace {

const char kTable[] = "ECU_UDS_ISO_14229";
const char kConfig[] = "ECU_Config";

// Decimal value of the leading digits; 0 without any.
unsigned long LeadingDecimal(const std::string& text) {
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + unsigned(c - '0');
    if (v > 0xFFFFFFFFul) v = 0xFFFFFFFFul;  // identifiers are 32-bit
  }
  return v;
}

std::string HexText(unsigned long v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%lX", v);
  return buf;
}

// Key "%04d_<uuid>" (wider when the table has more than 9999 entries, so the
// map's order stays the file's order).
std::string RowKey(int counter, size_t total) {
  static boost::uuids::random_generator gen;
  int width = 4;
  for (size_t n = total; n >= 10000; n /= 10) ++width;
  std::string number = std::to_string(counter);
  if (number.size() < size_t(width)) number.insert(0, size_t(width) - number.size(), '0');
  return number + "_" + boost::uuids::to_string(gen());
}

bool Matches(const pt::ptree& entry, const std::string& sid, const std::string& did) {
  const boost::optional<const pt::ptree&> s = entry.get_child_optional(pt::ptree::path_type("SID", '\0'));
  const boost::optional<const pt::ptree&> d = entry.get_child_optional(pt::ptree::path_type("DID", '\0'));
  return s && d && s->data() == sid && d->data() == did;
}

// Reads a member that must be there; throws like the tree's own getter.
std::string Required(const pt::ptree& node, const char* name) {
  return node.get<std::string>(pt::ptree::path_type(name, '\0'));
}

}  // namespace

namespace mocklane {

std::string ShapeError(const pt::ptree& root) {
  // An object has named members; an array (or a bare value) has none.
  if (!root.data().empty()) return "its top level is a single value, not an object";
  for (const pt::ptree::value_type& member : root) {
    if (member.first.empty()) return "its top level is an array, not an object";
  }
  const boost::optional<const pt::ptree&> table = root.get_child_optional(pt::ptree::path_type(kTable, '\0'));
  if (!table) return std::string();
  for (const pt::ptree::value_type& element : *table) {
    if (!element.first.empty()) return std::string("\"") + kTable + "\" is an object, not an array of entries";
    if (!element.second.data().empty() || element.second.empty()) {
      return std::string("an element of \"") + kTable + "\" is not an object";
    }
    for (const pt::ptree::value_type& field : element.second) {
      if (field.first.empty()) return std::string("an element of \"") + kTable + "\" is not an object";
    }
  }
  return std::string();
}

bool IsHexText(const std::string& text) {
  static const boost::regex hex("^0x[0-9a-fA-F]+|[0-9a-fA-F]+$");
  return boost::regex_match(text, hex);
}

std::string RowText(const EcuEntry& e) {
  return "0x" + e.SID + ";" + e.DID + ";" + e.DataType + ";" + e.Value + ";" + e.PDU + ";" + e.Title;
}

std::vector<std::string> SplitRow(const std::string& text) {
  std::vector<std::string> fields(1);
  for (char c : text) {
    if (c == ';') fields.emplace_back();
    else fields.back() += c;
  }
  if (fields.size() < 6) fields.resize(6);
  return fields;
}

void SetHeaders(EcuHeaderMap& headers) {
  headers.clear();
  const char* const names[] = {"SID", "DID", "DATA TYPE", "VALUE", "PDU", "Title"};
  for (uint16_t i = 0; i < 6; ++i) headers[i] = names[i];
}

}  // namespace mocklane

pt::ptree* CECU_Sim_JsonData::Table() {
  if (!m_bHasData) return nullptr;
  boost::optional<pt::ptree&> table = m_tree.get_child_optional(pt::ptree::path_type(kTable, '\0'));
  return table ? &*table : nullptr;
}

bool CECU_Sim_JsonData::LoadJson(EcuConfig& config, EcuRowMap& rows, EcuHeaderMap& headers,
                                 const std::string& path, EcuEntryMap* entries) {
  config = EcuConfig();
  rows.clear();
  if (entries != nullptr) entries->clear();
  mocklane::SetHeaders(headers);
  m_strError.clear();
  // Read, check and parse into a tree of its own: a refused file leaves the
  // loaded one (tree, path, rows) as it was.
  pt::ptree parsed;
  try {
    std::string body, why;  // opened without blocking, a regular file only
    if (plat::ReadFileBytes(path, &body, 256u << 20, &why) != 0) throw pt::json_parser_error(why, path, 0);
    // Boost's reader descends once per nesting level: the depth is checked
    // first (as for the web replies, appservices/TableReply.h), so a deep
    // file cannot exhaust the stack.
    if (!JsonDepthWithin(body, mocklane::kMaxDataFileDepth)) {
      m_strError = "The file '" + path + "' is nested deeper than " + std::to_string(mocklane::kMaxDataFileDepth) +
                   " levels; it was not loaded.";
      std::cerr << m_strError << std::endl;
      return false;
    }
    std::istringstream parseIn(body);
    pt::read_json(parseIn, parsed);
  } catch (const std::exception& e) {
    m_strError = std::string("Error parsing JSON file '") + path + "': " + e.what();
    std::cerr << m_strError << std::endl;
    return false;
  }
  const std::string shape = mocklane::ShapeError(parsed);
  if (!shape.empty()) {
    m_strError = "The file '" + path + "' is not an ECU data file: " + shape + "; it was not loaded.";
    std::cerr << m_strError << std::endl;
    return false;
  }
  m_tree.swap(parsed);
  m_strPath = path;
  m_bHasData = true;
  // Members in file order; a missing member stops the walk there.
  for (const pt::ptree::value_type& member : m_tree) {
    if (member.first == kConfig) {
      try {
        for (const pt::ptree::value_type& element : member.second) {
          config.TxId = HexText(LeadingDecimal(Required(element.second, "send_id")));
          config.RxId = HexText(LeadingDecimal(Required(element.second, "recive_id")));
          config.Baud = Required(element.second, "baud");
        }
      } catch (const std::exception& e) {
        m_strError = std::string("An unexpected error occurred: ") + e.what();
        std::cerr << m_strError << std::endl;
        break;
      }
    } else if (member.first == kTable) {
      FillRows(rows, headers, entries);
      if (!m_strError.empty()) break;
    }
  }
  return true;
}

void CECU_Sim_JsonData::FillRows(EcuRowMap& rows, EcuHeaderMap& headers, EcuEntryMap* entries) {
  m_strError.clear();
  rows.clear();
  if (entries != nullptr) entries->clear();
  mocklane::SetHeaders(headers);
  const pt::ptree* table = Table();
  if (table == nullptr) return;
  int counter = 0;
  try {
    for (const pt::ptree::value_type& element : *table) {
      EcuEntry e;
      e.Title = Required(element.second, "title");
      e.PDU = Required(element.second, "PDU");
      e.Value = Required(element.second, "value");
      e.DataType = Required(element.second, "data_type");
      e.DID = Required(element.second, "DID");
      e.SID = Required(element.second, "SID");
      const std::string key = RowKey(++counter, table->size());
      rows[key] = mocklane::RowText(e);
      if (entries != nullptr) (*entries)[key] = e;
    }
  } catch (const std::exception& e) {
    m_strError = std::string("An unexpected error occurred: ") + e.what();
    std::cerr << m_strError << std::endl;
  }
}

bool CECU_Sim_JsonData::FindEntry(const std::string& sid, const std::string& did) const {
  const pt::ptree* table = const_cast<CECU_Sim_JsonData*>(this)->Table();
  if (table == nullptr) return false;
  for (const pt::ptree::value_type& element : *table) {
    if (Matches(element.second, sid, did)) return true;
  }
  return false;
}

bool CECU_Sim_JsonData::AddEntry(uint8_t& hexOk, const std::string& sid, const std::string& did,
                                 const std::string& dataType, const std::string& value, const std::string& title,
                                 const std::string& pdu) {
  if (!m_bHasData) return false;
  if (FindEntry(sid, did)) return false;
  if (dataType == "hex") {
    hexOk = mocklane::IsHexText(value) ? 1 : 0;
    if (hexOk == 0) return false;
  }
  pt::ptree* table = Table();
  if (table == nullptr) {
    // A file without a table gets one.
    table = &m_tree.push_back(pt::ptree::value_type(kTable, pt::ptree()))->second;
  }
  table->data().clear();  // "" of an emptied table becomes an array again
  pt::ptree entry;
  const std::pair<const char*, std::string> members[] = {
      {"SID", sid}, {"DID", did}, {"PDU", pdu}, {"title", title},
      {"data_type", dataType}, {"value", value}, {"data_encryption", "0"}};
  for (const auto& m : members) entry.push_back(pt::ptree::value_type(m.first, pt::ptree(m.second)));
  table->push_back(pt::ptree::value_type("", entry));
  return true;
}

bool CECU_Sim_JsonData::UpdateEntry(const std::string& sid, const std::string& did, const std::string& dataType,
                                    const std::string& value, const std::string& title, const std::string& pdu) {
  pt::ptree* table = Table();
  if (table == nullptr) return false;
  for (pt::ptree::value_type& element : *table) {
    if (!Matches(element.second, sid, did)) continue;
    element.second.put(pt::ptree::path_type("value", '\0'), value);
    element.second.put(pt::ptree::path_type("data_type", '\0'), dataType);
    element.second.put(pt::ptree::path_type("title", '\0'), title);
    element.second.put(pt::ptree::path_type("PDU", '\0'), pdu);
    return true;
  }
  return false;
}

bool CECU_Sim_JsonData::DeleteEntry(const std::string& sid, const std::string& did) {
  pt::ptree* table = Table();
  if (table == nullptr) return false;
  for (pt::ptree::iterator it = table->begin(); it != table->end(); ++it) {
    if (Matches(it->second, sid, did)) {
      table->erase(it);
      return true;
    }
  }
  return false;
}

bool CECU_Sim_JsonData::SaveJson() {
  m_strError.clear();
  if (!m_bHasData || m_strPath.empty()) {
    m_strError = "No ECU data file is loaded; nothing was saved.";
    return false;
  }
  std::ostringstream text;
  try {
    pt::write_json(text, m_tree, true);
  } catch (const std::exception& e) {
    m_strError = "Could not write '" + m_strPath + "': " + e.what();
    return false;
  }
  // The one file writer: a link is followed to the user's own file, a hard
  // link is not split, a read-only file is refused.
  std::string why;
  if (!CCheckedFileWriter::WriteWhole(m_strPath, text.str(), &why)) {
    m_strError = "Could not write '" + m_strPath + "': " + why;
    return false;
  }
  return true;
}

namespace mocklane {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

bool IdTextToNumber(const std::string& text, uint32_t& number) {
  const std::string digits = (text.size() % 2 != 0 ? "0" : "") + text;
  uint32_t v = 0;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    v = (v << 8) | uint32_t(hi * 16 + lo);
  }
  number = v;
  return true;
}

unsigned long LeadingHex(const std::string& text) {
  size_t i = 0;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) i = 2;
  unsigned long v = 0;
  for (; i < text.size(); ++i) {
    const int d = HexDigit(text[i]);
    if (d < 0) break;
    v = (v << 4) | unsigned(d);
  }
  return v;
}

bool ParseDeviceInfo(const std::string& json, std::string& seed) {
  pt::ptree info;
  try {
    std::istringstream in(json);
    pt::read_json(in, info);
  } catch (const std::exception&) {
    return false;
  }
  for (const pt::ptree::value_type& member : info) {
    if (member.first == "seed") {
      seed = member.second.data();
    } else if (member.first == "mcu_info") {
      // read, not used
    } else if (member.first == "version") {
      return member.second.data().compare(0, 13, "ECU Simulator") == 0;
    }
  }
  return false;
}

}  // namespace mocklane
