// The tool programs' additions to the utility singleton.
#include "appservices/ToolUtil.h"
#include "common/Util.h"

std::string CUtil::MakeIdText(const std::string& text) { return toolutil::MakeIdText(text); }

std::string CUtil::GetIdString() { return GetIdText1(); }
