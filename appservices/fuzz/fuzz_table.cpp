// libFuzzer target: the web table client's reading of a server reply (depth
// check, Boost's JSON reader, the "AUTOCODE" field walk) on any input. Any
// crash, sanitizer report, exception escaping the reader or stack overflow
// fails the run.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "appservices/TableReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  std::list<TableFieldInfo> fields;
  const bool ok = ParseTableReply(reply, fields);
  // A reply nested deeper than the limit is always refused.
  if (ok && !JsonDepthWithin(reply, kMaxReplyJsonDepth)) __builtin_trap();
  for (const TableFieldInfo& f : fields) {
    (void)f.strName.size();
    (void)f.strType.size();
  }
  return 0;
}
