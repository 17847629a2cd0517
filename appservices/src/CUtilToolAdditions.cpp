// The tool programs' additions to the utility singleton.
#include "appservices/ToolUtil.h"
#include "common/Util.h"

std::string CUtil::MakeIdText(const std::string& text) { return toolutil::MakeIdText(text); }

// The tools' identifier text is "UnKnown" and never set otherwise; the
// library's constructor empties the shared field, which reads as that text.
std::string CUtil::GetIdString() {
  const std::string id = GetIdText1();
  return id.empty() ? std::string("UnKnown") : id;
}
