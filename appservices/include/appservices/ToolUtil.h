// Utility routines of the tool programs: identifier texts, elevation to
// administrator and the tools' logger.
#pragma once

#include <cstdint>
#include <string>

namespace toolutil {

// "%08X" of CrcUtil::Crc32 over the characters of text (at most its first
// 254 characters, as the tools always did); an empty text is first replaced
// by a new random UUID text, so every such call gives a new value. The
// tools' name of CUtil::MakeIdText (common/Util.h), to which it forwards.
std::string MakeIdText(const std::string& text);

}  // namespace toolutil

// True when the program runs with administrator rights. Otherwise starts the
// program again elevated; when that copy could be started this process ends
// with exit code 1. False when the user refused ("End user did not allow
// elevation" on standard output) or elevation is not possible.
bool RunAsAdmin();
