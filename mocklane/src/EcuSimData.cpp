/*
 * Reads ECU simulator data files into a property tree, noting through the parser's callbacks which
 * values are numbers, literals or empty containers, and checks the file's form before any of it is
 * shown. ReadEcuFile fills an EcuFileContent on any thread and may be cancelled;
 * CECU_Sim_JsonData::Adopt then swaps the result into the model. The model adds, updates and
 * deletes entries found by the numbers of their SID and DID, and SaveJson writes the tree back
 * with the noted kinds. The kind map is keyed by node address, so a node must leave it before the
 * node is erased.
 */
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
#include <iterator>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/version.hpp>
#include <boost/regex.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/checked_file_writer.h"
#include "platform/file_reader.h"

namespace pt = boost::property_tree;
namespace jp = boost::property_tree::json_parser;

// The kinds are noted through the callbacks of the property tree's own JSON
// reader (the same reader, the same acceptance, one pass).
static_assert(BOOST_VERSION >= 105900, "the JSON reader's callbacks came with Boost 1.59");

namespace {

// Top-level member names of the entry table and of the CAN settings; the checks, the reader and
// Table() all find those members by these names.
const char kTable[] = "ECU_UDS_ISO_14229";
const char kConfig[] = "ECU_Config";

// Upper-case hexadecimal with no prefix, e.g. 2024 gives "7E8".
std::string HexText(unsigned long v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "%lX", v);
  return buf;
}

// Key "%04d_<uuid>" (wider when the table has more than 9999 entries, so the
// map's order stays the file's order).
std::string RowKey(int counter, size_t total) {
  // Each thread that builds rows has a generator of its own, so no generator is shared across
  // threads.
  thread_local boost::uuids::random_generator gen;
  int width = 4;
  // The width grows by one per power of ten from 10000, so all keys of one table have equal width
  // and string order equals number order: total 12345 gives width 5 and key "00007_…", which sorts
  // before "00010_…".
  for (size_t n = total; n >= 10000; n /= 10) ++width;
  std::string number = std::to_string(counter);
  if (number.size() < size_t(width)) number.insert(0, size_t(width) - number.size(), '0');
  return number + "_" + boost::uuids::to_string(gen());
}

// Whether two identifier texts name one identifier: the same number when
// both are identifiers of the field ("22" and "022", "F190" and "f190"
// reach the adapter as one), else the same text.
bool SameIdentifier(const std::string& a, const std::string& b, uint32_t max) {
  uint32_t x = 0, y = 0;
  // Texts that are not both identifiers are compared as text, e.g. "22" against "0x22": 'x' is no
  // hex digit, so the texts differ and do not match.
  if (mocklane::HexIdentifier(a, max, x) && mocklane::HexIdentifier(b, max, y)) return x == y;
  return a == b;
}

bool Matches(const pt::ptree& entry, const std::string& sid, const std::string& did) {
  // The '\0' separator takes the name whole rather than as a dotted path; an element without SID
  // or DID never matches.
  const boost::optional<const pt::ptree&> s = entry.get_child_optional(pt::ptree::path_type("SID", '\0'));
  const boost::optional<const pt::ptree&> d = entry.get_child_optional(pt::ptree::path_type("DID", '\0'));
  return s && d && SameIdentifier(s->data(), sid, mocklane::kMaxSid) &&
         SameIdentifier(d->data(), did, mocklane::kMaxDid);
}

// Reads a member that must be there; throws like the tree's own getter.
std::string Required(const pt::ptree& node, const char* name) {
  // A missing member throws the tree's bad-path exception; every caller catches std::exception and
  // turns it into a message.
  return node.get<std::string>(pt::ptree::path_type(name, '\0'));
}

}  // namespace

namespace {

// Boost's tree builder, noting the kind of every value in the order the
// values begin (the tree's pre-order); keys are not values.
class KindNotingCallbacks : public jp::detail::standard_callbacks<pt::ptree> {
  typedef jp::detail::standard_callbacks<pt::ptree> Base;

 public:
  // One kind per value, the root included, in the order the values begin; NoteKinds pairs them
  // with the tree's nodes in pre-order.
  std::vector<JsonKind> kinds;

  void on_null() {
    // Each override lets the base build the tree first and then notes the kind.
    Base::on_null();
    kinds.push_back(JsonKind::kLiteral);
  }
  void on_boolean(bool b) {
    Base::on_boolean(b);
    kinds.push_back(JsonKind::kLiteral);
  }
  template <typename Range>
  void on_number(Range units) {
    Base::on_number(units);
    kinds.push_back(JsonKind::kNumber);
  }
  void on_begin_number() {
    Base::on_begin_number();
    kinds.push_back(JsonKind::kNumber);
  }
  void on_begin_string() {
    Base::on_begin_string();
    // A key also begins as a string in Boost's reader; is_key tells it apart, so keys add no kind
    // and the count stays one per node.
    if (!is_key()) kinds.push_back(JsonKind::kString);
  }
  void on_begin_array() {
    Base::on_begin_array();
    kinds.push_back(JsonKind::kArray);
  }
  void on_begin_object() {
    Base::on_begin_object();
    kinds.push_back(JsonKind::kObject);
  }
};

// The kind the shape alone implies: a node without children reads as a string (so numbers,
// literals and empty containers need noting); children all with empty names read as an array, else
// an object.
JsonKind ShapeKind(const pt::ptree& node) {
  if (node.empty()) return JsonKind::kString;
  return node.count(std::string()) == node.size() ? JsonKind::kArray : JsonKind::kObject;
}

// Pairs the noted kinds with the nodes (pre-order); notes those the shape
// does not tell. False when the two do not match (never for one parse).
bool NoteKinds(const pt::ptree& node, const std::vector<JsonKind>& kinds, size_t& next, JsonKindMap& out,
               bool root) {
  // Fewer noted kinds than nodes fails the pairing; ReadEcuFile also checks that none are left
  // over.
  if (next >= kinds.size()) return false;
  const JsonKind kind = kinds[next++];
  // Only kinds that differ from the shape are stored, so a table of string members adds nothing;
  // the root is left out because every caller treats it as an object.
  if (!root && kind != ShapeKind(node)) out[&node] = kind;
  for (const pt::ptree::value_type& child : node) {
    if (!NoteKinds(child.second, kinds, next, out, false)) return false;
  }
  return true;
}

// Removes a subtree's nodes before it is erased: a later node placed at a freed address would
// otherwise inherit a stale kind.
void ForgetKinds(const pt::ptree& node, JsonKindMap& kinds) {
  kinds.erase(&node);
  for (const pt::ptree::value_type& child : node) ForgetKinds(child.second, kinds);
}

// A text from the file, bounded for a message.
std::string Shown(const std::string& text) {
  // At most 40 characters, then "...": a 41-character text gives its first 40 plus "...", one of
  // exactly 40 stays whole; control characters become spaces so a message stays on one line.
  std::string out;
  for (char c : text) {
    if (out.size() >= 40) return out + "...";
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out;
}

std::string KindText(const pt::ptree& node, JsonKind kind) {
  switch (kind) {
    case JsonKind::kString: return "the string \"" + Shown(node.data()) + "\"";
    case JsonKind::kNumber: return "the number " + Shown(node.data());
    // A literal's data is its own text, such as true, false or null.
    case JsonKind::kLiteral: return node.data();
    case JsonKind::kArray: return "an array";
    case JsonKind::kObject: return "an object";
  }
  return "a value";
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

int HexDigitOf(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text, a sign or a prefix is refused. Checking against max after each digit keeps the
// 64-bit sum from overflowing: with max 0xFF, "022" gives 0x22, while "1FF" is refused at its
// third digit. Leading zeros of any number are accepted.
bool ReadIdentifier(const std::string& text, uint32_t max, uint32_t& value, unsigned base) {
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    const int d = HexDigitOf(c);
    if (d < 0 || unsigned(d) >= base) return false;
    v = v * base + unsigned(d);
    if (v > max) return false;
  }
  value = uint32_t(v);
  return true;
}

// The members of one element that the tool reads, each there and a string;
// the identifiers among them checked. "" when all are right.
std::string ElementError(const pt::ptree& element, const JsonKindMap& kinds, const std::string& where,
                         bool table) {
  // Every member the tool reads is there: an entry without one would stop
  // the table there, and the entries before it would be loaded alone.
  static const char* const kEntryMembers[] = {"title", "PDU", "value", "data_type", "DID", "SID"};
  static const char* const kSettingMembers[] = {"send_id", "recive_id", "baud"};
  const char* const* wanted = table ? kEntryMembers : kSettingMembers;
  // The counts are the lengths of the two arrays above; a member added to an array must be counted
  // here and named in the read test below.
  const size_t count = table ? 6 : 3;
  for (size_t i = 0; i < count; ++i) {
    if (!element.get_child_optional(pt::ptree::path_type(wanted[i], '\0'))) {
      return where + " has no " + Quoted(wanted[i]);
    }
  }
  // Members the tool does not read, such as "data_encryption", are neither kind-checked nor
  // refused.
  for (const pt::ptree::value_type& member : element) {
    const std::string& name = member.first;
    const bool read = table ? (name == "SID" || name == "DID" || name == "data_type" || name == "value" ||
                               name == "PDU" || name == "title")
                            : (name == "send_id" || name == "recive_id" || name == "baud");
    if (!read) continue;
    const JsonKind kind = mocklane::KindOf(member.second, kinds);
    const std::string at = Quoted(name) + " of " + where;
    // A value written as a number is refused, e.g. "value": 12 gives "\"value\" of entry 3 of
    // \"ECU_UDS_ISO_14229\" is the number 12, not a string".
    if (kind != JsonKind::kString) return at + " is " + KindText(member.second, kind) + ", not a string";
    uint32_t id = 0;
    const std::string& text = member.second.data();
    if (name == "SID" && !mocklane::HexIdentifier(text, mocklane::kMaxSid, id)) {
      return at + " is \"" + Shown(text) + "\", not " + mocklane::IdentifierRule("a service identifier", mocklane::kMaxSid);
    }
    if (name == "DID" && !mocklane::HexIdentifier(text, mocklane::kMaxDid, id)) {
      return at + " is \"" + Shown(text) + "\", not " + mocklane::IdentifierRule("a data identifier", mocklane::kMaxDid);
    }
    // The CAN identifiers are decimal text, unlike SID and DID, which are hexadecimal; "baud" is
    // only required to be a string.
    if ((name == "send_id" || name == "recive_id") && !mocklane::DecimalIdentifier(text, mocklane::kMaxCanId, id)) {
      return at + " is \"" + Shown(text) + "\", not " +
             mocklane::IdentifierRule("a CAN identifier", mocklane::kMaxCanId, true);
    }
  }
  return std::string();
}

}  // namespace

namespace mocklane {

bool HexIdentifier(const std::string& text, uint32_t max, uint32_t& value) {
  return ReadIdentifier(text, max, value, 16);
}

bool DecimalIdentifier(const std::string& text, uint32_t max, uint32_t& value) {
  return ReadIdentifier(text, max, value, 10);
}

// With max 255, hexadecimal gives "… (hexadecimal digits, at most FF)" and decimal gives "…
// (decimal digits, at most 255)".
std::string IdentifierRule(const char* what, uint32_t max, bool decimal) {
  char limit[16];
  snprintf(limit, sizeof(limit), decimal ? "%lu" : "%lX", static_cast<unsigned long>(max));
  return std::string(what) + (decimal ? " (decimal digits, at most " : " (hexadecimal digits, at most ") + limit + ")";
}

// The map holds only kinds that differ from the shape, so a node missing from it takes the shape's
// kind.
JsonKind KindOf(const pt::ptree& node, const JsonKindMap& kinds) {
  const JsonKindMap::const_iterator it = kinds.find(&node);
  return it != kinds.end() ? it->second : ShapeKind(node);
}

namespace {

// The first object at or below node (at where; depth already bounded) that
// names a member twice, as "members 2 and 5 of <where> are both named
// "x""; "" when there is none.
std::string TwiceNamed(const pt::ptree& node, const JsonKindMap& kinds, const std::string& where) {
  // An empty where marks the root, always taken as an object. Recursion follows the tree's
  // nesting, bounded by the depth check in ReadEcuFile.
  const JsonKind kind = where.empty() ? JsonKind::kObject : mocklane::KindOf(node, kinds);
  if (kind != JsonKind::kObject && kind != JsonKind::kArray) return "";
  std::map<std::string, size_t> seen;
  size_t n = 0;
  for (const pt::ptree::value_type& child : node) {
    ++n;
    std::string at;
    if (kind == JsonKind::kObject) {
      // emplace keeps the first position, so the message names the first and second use of a name,
      // e.g. members 2 and 5.
      const auto first = seen.emplace(child.first, n);
      if (!first.second) {
        return "members " + std::to_string(first.first->second) + " and " + std::to_string(n) + " of " +
               (where.empty() ? std::string("the top level") : where) + " are both named " + Quoted(Shown(child.first));
      }
      at = Quoted(Shown(child.first)) + (where.empty() ? std::string() : " of " + where);
    } else {
      // Array elements have empty names and are not compared, only descended into, with their
      // place named for messages below.
      const bool table = where == Quoted(kTable);
      at = std::string(table ? "entry " : "element ") + std::to_string(n) + " of " + where;
    }
    const std::string fault = TwiceNamed(child.second, kinds, at);
    if (!fault.empty()) return fault;
  }
  return "";
}

// The first two entries of the table (elements checked) that reach the
// adapter as one: the same SID and DID numbers. "" when there are none.
std::string SameEntryTwice(const pt::ptree& table) {
  // Numbers are compared, not texts, so SID "22" DID "f190" in entry 2 and SID "022" DID "F190" in
  // entry 5 give "entries 2 and 5 … both have SID 22 and DID F190".
  std::map<std::pair<uint32_t, uint32_t>, size_t> seen;
  size_t n = 0;
  for (const pt::ptree::value_type& element : table) {
    ++n;
    uint32_t sid = 0, did = 0;
    // The members were already checked present and valid by ElementError, so Required does not
    // throw here and the skip is not taken for checked tables.
    if (!mocklane::HexIdentifier(Required(element.second, "SID"), mocklane::kMaxSid, sid) ||
        !mocklane::HexIdentifier(Required(element.second, "DID"), mocklane::kMaxDid, did)) {
      continue;
    }
    const auto first = seen.emplace(std::make_pair(sid, did), n);
    if (first.second) continue;
    char ids[48];
    snprintf(ids, sizeof(ids), "SID %02X and DID %04X", unsigned(sid), unsigned(did));
    return "entries " + std::to_string(first.first->second) + " and " + std::to_string(n) + " of " + Quoted(kTable) +
           " both have " + ids + " (one entry per SID and DID)";
  }
  return "";
}

}  // namespace

// Names given twice anywhere are checked first, then each settings or table member in file order;
// other top-level members are not checked.
std::string FormError(const pt::ptree& root, const JsonKindMap& kinds) {
  // A member named twice: readers differ in which value they take.
  const std::string twice = TwiceNamed(root, kinds, "");
  if (!twice.empty()) return twice;
  for (const pt::ptree::value_type& member : root) {
    const bool config = member.first == kConfig;
    if (!config && member.first != kTable) continue;
    const JsonKind kind = KindOf(member.second, kinds);
    // An emptied table was saved as "" by earlier versions: an empty table.
    const bool emptyText = !config && kind == JsonKind::kString && member.second.data().empty();
    if (kind != JsonKind::kArray && !emptyText) {
      return Quoted(member.first) + " is " + KindText(member.second, kind) + ", not an array of " +
             (config ? "settings" : "entries");
    }
    // An empty-text table has no children, so this loop is skipped for it.
    size_t n = 0;
    for (const pt::ptree::value_type& element : member.second) {
      const std::string where = std::string(config ? "element " : "entry ") + std::to_string(++n) + " of " +
                                Quoted(member.first);
      const JsonKind ek = KindOf(element.second, kinds);
      if (ek != JsonKind::kObject) return where + " is " + KindText(element.second, ek) + ", not an object";
      const std::string fault = ElementError(element.second, kinds, where, !config);
      if (!fault.empty()) return fault;
    }
    // Update and Delete find an entry by its SID and DID.
    const std::string same = config ? std::string() : SameEntryTwice(member.second);
    if (!same.empty()) return same;
  }
  return std::string();
}

namespace {

// Four spaces per level; an empty container below the root is written as [] or {}, while the root
// always gets braces on their own lines. Numbers and literals are written as read, so 1.50 stays
// 1.50.
void WriteNode(std::string& out, const pt::ptree& node, const JsonKindMap& kinds, int indent, bool root) {
  const JsonKind kind = root ? JsonKind::kObject : KindOf(node, kinds);
  switch (kind) {
    case JsonKind::kString:
      out += '"';
      // Escaped by the property tree's own JSON escaping, for names as well as values.
      out += jp::create_escapes(node.data());
      out += '"';
      return;
    case JsonKind::kNumber:
    case JsonKind::kLiteral:
      out += node.data();  // the text as read
      return;
    case JsonKind::kArray:
    case JsonKind::kObject: {
      const bool array = kind == JsonKind::kArray;
      out += array ? '[' : '{';
      if (node.empty() && !root) {
        out += array ? ']' : '}';
        return;
      }
      out += '\n';
      for (pt::ptree::const_iterator it = node.begin(); it != node.end(); ++it) {
        out.append(size_t(4 * (indent + 1)), ' ');
        if (!array) {
          out += '"';
          out += jp::create_escapes(it->first);
          out += "\": ";
        }
        WriteNode(out, it->second, kinds, indent + 1, false);
        // A comma after every member except the last.
        if (std::next(it) != node.end()) out += ',';
        out += '\n';
      }
      out.append(size_t(4 * indent), ' ');
      out += array ? ']' : '}';
      return;
    }
  }
}

}  // namespace

// Ends the text with a newline after the root's closing brace.
std::string JsonText(const pt::ptree& root, const JsonKindMap& kinds) {
  std::string out;
  WriteNode(out, root, kinds, 0, true);
  out += '\n';
  return out;
}

bool IsHexText(const std::string& text) {
  // The whole text must be either "0x" and hex digits or hex digits alone: "0x1A" and "1a2b" pass,
  // "0X1A" and "" do not.
  static const boost::regex hex("^0x[0-9a-fA-F]+|[0-9a-fA-F]+$");
  return boost::regex_match(text, hex);
}

// The fields joined by ';' with "0x" before the SID, e.g. SID "22", DID "F190", value "ABC", empty
// PDU, title "VIN" and type "ascii" give "0x22;F190;ascii;ABC;;VIN".
std::string RowText(const EcuEntry& e) {
  return "0x" + e.SID + ";" + e.DID + ";" + e.DataType + ";" + e.Value + ";" + e.PDU + ";" + e.Title;
}

// Always at least six fields, more when a field held ';': "a;b" gives "a", "b" and four empty
// fields, and "" gives six empty fields.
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
  // Header numbers 0 to 5, in column order.
  for (uint16_t i = 0; i < 6; ++i) headers[i] = names[i];
}

}  // namespace mocklane

// Null when nothing is loaded or the file has no table; get_child_optional finds the first member
// of that name, the same one ReadEcuFile shows.
pt::ptree* CECU_Sim_JsonData::Table() {
  if (!m_bHasData) return nullptr;
  boost::optional<pt::ptree&> table = m_tree.get_child_optional(pt::ptree::path_type(kTable, '\0'));
  return table ? &*table : nullptr;
}

namespace {

// The rows of a table in file order; a missing member stops them there and
// gives the message. cancel (optional) is looked at every 1024 entries.
std::string TableRows(const pt::ptree& table, EcuRowMap& rows, EcuEntryMap* entries,
                      const std::atomic<bool>* cancel) {
  // The cancel flag is read before entries 1, 1025, 2049 and so on. Each key is sized by the whole
  // table, and the uuid keeps keys distinct. A missing member ends the walk with the message,
  // keeping the rows made before it.
  int counter = 0;
  try {
    for (const pt::ptree::value_type& element : table) {
      if (cancel != nullptr && (counter & 1023) == 0 && cancel->load()) return "Cancelled.";
      EcuEntry e;
      e.Title = Required(element.second, "title");
      e.PDU = Required(element.second, "PDU");
      e.Value = Required(element.second, "value");
      e.DataType = Required(element.second, "data_type");
      e.DID = Required(element.second, "DID");
      e.SID = Required(element.second, "SID");
      const std::string key = RowKey(++counter, table.size());
      rows[key] = mocklane::RowText(e);
      if (entries != nullptr) (*entries)[key] = e;
    }
  } catch (const std::exception& e) {
    const std::string error = std::string("An unexpected error occurred: ") + e.what();
    std::cerr << error << std::endl;
    return error;
  }
  return std::string();
}

}  // namespace

// Steps: read the bytes, check the nesting depth, parse while noting kinds, pair the kinds with
// the nodes, check the form, then build settings and rows. Each early return leaves error set and
// the rows empty.
void ReadEcuFile(const std::string& path, EcuFileContent& content, const std::atomic<bool>* cancel) {
  content.path = path;
  mocklane::SetHeaders(content.headers);
  auto cancelled = [&content, cancel] {
    if (cancel == nullptr || !cancel->load()) return false;
    content.cancelled = true;
    content.error = "Cancelled.";
    return true;
  };
  // Read, check and parse into a tree of its own: a refused file leaves the
  // loaded one (tree, path, rows) as it was.
  pt::ptree& parsed = content.tree;
  std::vector<JsonKind> kinds;
  try {
    std::string body, why;  // opened without blocking, a regular file only
    // Files over 256 MiB (256u << 20 bytes) or unreadable ones raise a parser error, so a single
    // catch below forms the message.
    if (plat::ReadFileBytes(path, &body, 256u << 20, &why) != 0) throw pt::json_parser_error(why, path, 0);
    if (cancelled()) return;
    // Boost's reader descends once per nesting level: the depth is checked
    // first (as for the web replies, appservices/TableReply.h), so a deep
    // file cannot exhaust the stack.
    if (!JsonDepthWithin(body, mocklane::kMaxDataFileDepth)) {
      content.error = "The file '" + path + "' is nested deeper than " +
                      std::to_string(mocklane::kMaxDataFileDepth) + " levels; it was not loaded.";
      std::cerr << content.error << std::endl;
      return;
    }
    KindNotingCallbacks callbacks;
    jp::detail::utf8_utf8_encoding encoding;
    // The library's internal reader is used with the noting callbacks, so the kinds come from the
    // same parse that builds the tree.
    jp::detail::read_json_internal(body.begin(), body.end(), encoding, callbacks, path);
    parsed.swap(callbacks.output());
    kinds.swap(callbacks.kinds);
  } catch (const std::exception& e) {
    // parsed is content.tree itself, so clearing it drops any half-built tree.
    content.tree.clear();
    content.error = std::string("Error parsing JSON file '") + path + "': " + e.what();
    std::cerr << content.error << std::endl;
    return;
  }
  if (cancelled()) return;
  size_t next = 0;
  std::string fault;
  // Every noted kind must pair with one node and none may remain; only then is kinds known to be
  // non-empty, so front() below, the root's kind, is safe to read.
  if (!NoteKinds(parsed, kinds, next, content.kinds, true) || next != kinds.size()) {
    fault = "its values could not be told apart";
  } else if (kinds.front() != JsonKind::kObject) {
    fault = std::string("its top level is ") + (kinds.front() == JsonKind::kArray ? "an array" : "a single value") +
            ", not an object";
  } else {
    fault = mocklane::FormError(parsed, content.kinds);
  }
  if (!fault.empty()) {
    content.tree.clear();
    content.kinds.clear();
    content.error = "The file '" + path + "' is not an ECU data file: " + fault + "; it was not loaded.";
    std::cerr << content.error << std::endl;
    return;
  }
  // Members in file order; a missing member stops the walk there.
  for (const pt::ptree::value_type& member : parsed) {
    if (member.first == kConfig) {
      try {
        for (const pt::ptree::value_type& element : member.second) {
          uint32_t id = 0;
          // The result is not needed: FormError already accepted these texts. The decimal id
          // becomes hex text, e.g. send_id "2024" gives TxId "7E8"; with several settings elements
          // the last one wins.
          mocklane::DecimalIdentifier(Required(element.second, "send_id"), mocklane::kMaxCanId, id);
          content.config.TxId = HexText(id);
          mocklane::DecimalIdentifier(Required(element.second, "recive_id"), mocklane::kMaxCanId, id);
          content.config.RxId = HexText(id);
          content.config.Baud = Required(element.second, "baud");
        }
      } catch (const std::exception& e) {
        content.warning = std::string("An unexpected error occurred: ") + e.what();
        std::cerr << content.warning << std::endl;
        break;
      }
    } else if (member.first == kTable) {
      // The first table is the one the tool edits.
      if (&member.second != &*parsed.get_child_optional(pt::ptree::path_type(kTable, '\0'))) continue;
      content.warning = TableRows(member.second, content.rows, &content.entries, cancel);
      // Cancelled mid-table: everything built is cleared, so no part of the file is shown or
      // adopted.
      if (cancelled()) {
        content.tree.clear();
        content.kinds.clear();
        content.rows.clear();
        content.entries.clear();
        content.warning.clear();
        return;
      }
      // A table that stopped at a missing member ends the walk: members after it in the file,
      // settings included, are not read.
      if (!content.warning.empty()) break;
    }
  }
}

// A refused file only sets the error and leaves the model as it was; a loaded one still passes its
// warning on as the error, though it returns true.
bool CECU_Sim_JsonData::Adopt(EcuFileContent& content) {
  if (!content.error.empty()) {
    m_strError = content.error;
    return false;
  }
  // The nodes keep their places when the trees are swapped, so the kinds
  // still point at them.
  m_tree.swap(content.tree);
  m_kinds.swap(content.kinds);
  content.tree.clear();
  content.kinds.clear();
  m_strPath = content.path;
  m_bHasData = true;
  m_strError = content.warning;
  return true;
}

// The outputs are reset before Adopt, so a refused file gives empty settings and rows while the
// model keeps the file loaded before.
bool CECU_Sim_JsonData::LoadJson(EcuConfig& config, EcuRowMap& rows, EcuHeaderMap& headers,
                                 const std::string& path, EcuEntryMap* entries) {
  EcuFileContent content;
  ReadEcuFile(path, content);
  config = EcuConfig();
  rows.clear();
  if (entries != nullptr) entries->clear();
  mocklane::SetHeaders(headers);
  if (!Adopt(content)) return false;
  config = content.config;
  rows.swap(content.rows);
  if (entries != nullptr) entries->swap(content.entries);
  return true;
}

// Rebuilds the rows from the model's current tree, for example after an edit; no cancel flag is
// passed.
void CECU_Sim_JsonData::FillRows(EcuRowMap& rows, EcuHeaderMap& headers, EcuEntryMap* entries) {
  m_strError.clear();
  rows.clear();
  if (entries != nullptr) entries->clear();
  mocklane::SetHeaders(headers);
  const pt::ptree* table = Table();
  if (table == nullptr) return;
  m_strError = TableRows(*table, rows, entries, nullptr);
}

bool CECU_Sim_JsonData::FindEntry(const std::string& sid, const std::string& did) const {
  // The const_cast only lets the read-only search reuse Table(); nothing is changed.
  const pt::ptree* table = const_cast<CECU_Sim_JsonData*>(this)->Table();
  if (table == nullptr) return false;
  for (const pt::ptree::value_type& element : *table) {
    if (Matches(element.second, sid, did)) return true;
  }
  return false;
}

// Refused when nothing is loaded, when an entry with the same SID and DID numbers exists, when
// either identifier is invalid, or when type "hex" has a value that is not hex text. hexOk is
// written only for type "hex".
bool CECU_Sim_JsonData::AddEntry(uint8_t& hexOk, const std::string& sid, const std::string& did,
                                 const std::string& dataType, const std::string& value, const std::string& title,
                                 const std::string& pdu) {
  if (!m_bHasData) return false;
  if (FindEntry(sid, did)) return false;
  uint32_t id = 0;
  if (!mocklane::HexIdentifier(sid, mocklane::kMaxSid, id) || !mocklane::HexIdentifier(did, mocklane::kMaxDid, id)) {
    return false;
  }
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
  // The new nodes need no noted kind: named members read as an object, leaves as strings, and an
  // array of unnamed entries as an array.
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
  // The first match only, since a table with two entries of the same numbers is refused at load;
  // SID and DID keep their text as in the file, so "022" updates the entry saved as "22".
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
      // The kinds must be removed before erase, while the nodes still stand at their addresses.
      ForgetKinds(it->second, m_kinds);
      table->erase(it);
      // An emptied table stays an array (not the empty text its shape says).
      if (table->empty()) m_kinds[table] = JsonKind::kArray;
      return true;
    }
  }
  return false;
}

bool CECU_Sim_JsonData::SaveJson() {
  m_strError.clear();
  // Refusing without a loaded path keeps an empty tree from being written anywhere.
  if (!m_bHasData || m_strPath.empty()) {
    m_strError = "No ECU data file is loaded; nothing was saved.";
    return false;
  }
  std::ostringstream text;
  try {
    // The whole text is built first, so a failure here leaves the file untouched.
    text << mocklane::JsonText(m_tree, m_kinds);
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
  // An odd count of digits gets a leading zero, then each pair of digits is one byte: "F19"
  // becomes "0F19" and gives 0x0F19. Empty text gives 0 and true.
  const std::string digits = (text.size() % 2 != 0 ? "0" : "") + text;
  uint32_t v = 0;
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = HexDigit(digits[i]);
    const int lo = HexDigit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // Each byte shifts the earlier ones up by eight bits, so only the last four bytes remain:
    // "0102030405" gives 0x02030405.
    v = (v << 8) | uint32_t(hi * 16 + lo);
  }
  number = v;
  return true;
}

unsigned long LeadingHex(const std::string& text) {
  size_t i = 0;
  // An optional "0x" or "0X" prefix is skipped; reading stops at the first non-hex character, so
  // "0x7E8;…" gives 0x7E8, while "" and "zz" give 0.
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
    // Text that is not JSON returns false with seed left unchanged.
    pt::read_json(in, info);
  } catch (const std::exception&) {
    return false;
  }
  for (const pt::ptree::value_type& member : info) {
    // The seed is taken only from a member before "version", since the loop ends at "version".
    if (member.first == "seed") {
      seed = member.second.data();
    } else if (member.first == "mcu_info") {
      // read, not used
    } else if (member.first == "version") {
      // 13 is the length of "ECU Simulator": true only when the version text begins with it, so a
      // shorter version such as "ECU" gives false.
      return member.second.data().compare(0, 13, "ECU Simulator") == 0;
    }
  }
  return false;
}

}  // namespace mocklane
