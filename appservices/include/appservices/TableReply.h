// Reading the web server's reply to the table-structure request: a JSON
// object whose member "AUTOCODE" lists the table's fields. The reply comes
// from the network, so it is read with a bounded nesting depth and every
// error becomes a false result (no exception leaves the reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

// One field of a table.
struct TableFieldInfo {
  std::string strName;
  int32_t nMaxLength = 0;
  std::string strType;
  bool bDefaultIsNull = false;
  bool bPrimaryKey = false;
};

// Arrays and objects may nest at most this deep in a reply (the table reply
// itself uses three levels).
constexpr size_t kMaxReplyJsonDepth = 64;

// True when the brackets of the JSON text (outside its strings) nest no
// deeper than maxDepth. Iterative; any text is safe.
bool JsonDepthWithin(const std::string& text, size_t maxDepth);

// Appends the fields listed under "AUTOCODE", in reply order, to fields.
// False for a reply nested too deep, malformed JSON, no "AUTOCODE" member or
// a "primary_key" that is not an integer; fields read before the error stay.
bool ParseTableReply(const std::string& reply, std::list<TableFieldInfo>& fields);
