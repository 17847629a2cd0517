// Writes the MF4 header template of the CAN log writer to the path given.
#include <cstdio>
#include <string>

#include "Mf4Template.h"
#include "platform/checked_file_writer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
    return 2;
  }
  const std::string bytes = mf4::BuildCanLogTemplate();
  std::string why;
  if (!CCheckedFileWriter::WriteWhole(argv[1], bytes, &why)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  return 0;
}
