// Writes the MF4 header template of the CAN log writer to the path given.
#include <cstdio>
#include <cstring>
#include <string>

#include "Mf4Template.h"
#include "platform/checked_file_writer.h"
#include "tidelink/version.h"

namespace {
const char kUsage[] =
    "usage: fd_mf4template OUTPUT\n"
    "       fd_mf4template --help | --version\n"
    "Writes the MF4 header template of the device tool's CAN log import\n"
    "(APPconfig/basehdr.mf4 beside the tools) to OUTPUT.\n";
}  // namespace

int main(int argc, char** argv) {
  if (tl::AnswerHelpOrVersion(argc, argv, "fd_mf4template", kUsage)) return 0;
  // An option is never taken for a file name.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string bytes = mf4::BuildCanLogTemplate();
  std::string why;
  if (!CCheckedFileWriter::WriteWhole(argv[1], bytes, &why)) {
    std::fprintf(stderr, "fd_mf4template: %s not written: %s\n", argv[1], why.c_str());
    return 1;
  }
  return 0;
}
