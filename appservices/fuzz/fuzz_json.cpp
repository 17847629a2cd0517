// libFuzzer target: the JSON reader on any NUL-terminated input, then key
// look-ups and unquoting of what it returned.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservices/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);  // stops at an inner NUL
  try {
    json::jobject o = json::jobject::parse(text.c_str());
    for (const auto& e : o.entries()) {
      (void)o.has_key(e.first);
      if (!o.is_array()) (void)o.get(e.first);
      json::value_result v = json::read_value(e.second.c_str());
      if (v.type == json::jstring) (void)json::unquote(v.value);
    }
    (void)o.get("AUTOCODE");
  } catch (const json::parsing_error&) {
  } catch (const json::invalid_key&) {
  }
  try {
    (void)json::unquote(text.c_str());
  } catch (const json::parsing_error&) {
  }
  return 0;
}
