// libFuzzer target: the HTML reader on any input, then the look-ups the
// HTTP service makes on an error page.
#include <cstddef>
#include <cstdint>
#include <iostream>

#include "appservices/HtmlParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    std::cerr.setstate(std::ios::failbit);  // the reader's warnings
    return true;
  }();
  (void)quiet;
  HtmlParser parser;
  HtmlDocumentPtr doc = parser.Parse(reinterpret_cast<const char*>(data), size);
  HtmlElementPtr container = doc->GetElementById("container");
  if (container) {
    int n = 0;
    for (const HtmlElementPtr& child : *container) {
      if (n++ >= 3) break;
      (void)child->GetValue();
      (void)child->GetAttribute("id");
    }
  }
  return 0;
}
