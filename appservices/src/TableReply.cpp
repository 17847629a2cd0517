/*
 * Turns a JSON table-description reply into TableFieldInfo entries. The reply is first checked for
 * nesting depth, and only then read with a Boost property tree. Each child of "AUTOCODE" becomes
 * one entry, built from its members name, max_length, type, default and primary_key.
 */
#include "appservices/TableReply.h"

#include <cstdlib>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

// Counts bracket nesting outside string literals, skipping escaped quotes. Example: `{"a":[1]}`
// reaches depth 2, so with maxDepth 1 it fails at '['. Closers at depth 0 are ignored.
bool JsonDepthWithin(const std::string& text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Returns false on a failed depth check, a parse error or a missing "AUTOCODE". Entries appended
// before an exception stay in fields.
bool ParseTableReply(const std::string& reply, std::list<TableFieldInfo>& fields) {
  // Boost's reader descends once per nesting level: the depth is checked
  // first, so a hostile reply cannot exhaust the stack.
  if (!JsonDepthWithin(reply, kMaxReplyJsonDepth)) return false;
  try {
    std::istringstream in(reply);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    // Members with other names are ignored, and fields not named keep TableFieldInfo's defaults.
    for (const auto& child : tree.get_child("AUTOCODE")) {
      TableFieldInfo info;
      for (const auto& member : child.second) {
        const std::string& name = member.first;
        if (name == "name") {
          info.strName = member.second.data();
        } else if (name == "max_length") {
          // atol gives 0 for text that is not a number.
          info.nMaxLength = int32_t(std::atol(member.second.data().c_str()));
        } else if (name == "type") {
          info.strType = member.second.data();
        } else if (name == "default") {
          // Set only when the stored text is exactly "null".
          info.bDefaultIsNull = member.second.data() == "null";
        } else if (name == "primary_key") {
          info.bPrimaryKey = member.second.get_value<int>() == 0;
        }
      }
      fields.push_back(info);
    }
  } catch (...) {
    return false;
  }
  return true;
}
