// make_demo_catalog FOLDER: writes a demo firmware catalogue beside a device
// tool: AppConfig.ini ([APP_KEYS] CatalogAppId), AppConfig.dfu with one
// embedded image "demo-1.0.0" and the encrypted 3000-byte image
// fw/demo/demo.bin. Uses the test fixtures' own container encoder. Each
// file goes through the checked writer; a file not written is named with
// its reason and the program exits 1.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "FlintdeskFixtures.h"
#include "platform/checked_file_writer.h"
#include "tidelink/version.h"

namespace {

const char kUsage[] =
    "usage: make_demo_catalog FOLDER\n"
    "       make_demo_catalog --help | --version\n"
    "Writes a demo firmware catalogue into FOLDER (an existing folder):\n"
    "AppConfig.ini, AppConfig.dfu and fw/demo/demo.bin (image demo-1.0.0).\n";

// Writes the whole file through the checked writer; on failure it prints the path and the writer's
// reason to stderr and returns false, which ends the caller's && chain at the first file not
// written.
bool Write(const std::string& path, const std::string& bytes) {
  std::string why;
  if (CCheckedFileWriter::WriteWhole(path, bytes, &why)) return true;
  std::fprintf(stderr, "make_demo_catalog: %s not written: %s\n", path.c_str(), why.c_str());
  return false;
}

// Succeeds both when the folder is made and when a folder of that name already exists, so a second
// run over the same FOLDER still works.
bool MakeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return true;
  struct stat st;
  // A plain file of that name counts as failure and gets its own message instead of
  // strerror(EEXIST).
  if (errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  std::fprintf(stderr, "make_demo_catalog: folder %s not made: %s\n", path.c_str(),
               errno == EEXIST ? "a file of that name is in the way" : std::strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // --help and --version are answered before any argument check and exit 0.
  if (tl::AnswerHelpOrVersion(argc, argv, "make_demo_catalog", kUsage)) return 0;
  // Exactly one non-empty argument not starting with '-' is accepted; anything else prints usage
  // and exits 2, apart from exit 1 for a bad folder or a failed write.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == '\0') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string folder = argv[1];
  struct stat st;
  // The folder must already exist; it is never created here.
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "make_demo_catalog: %s is not a folder; nothing written\n", folder.c_str());
    return 1;
  }
  const std::string catalogId = "demo-catalog-0f4e2d1c";
  const std::string imageId = "5b8e0c3a-7f21-4d6e-9a40-1c2b3d4e5f60";
  const std::vector<fdtest::CatalogEntry> entries = {
      {"{8A1F0000-0000-4000-8000-000000000001}", imageId, "fw\\\\demo", "demo-1.0.0", "demo.bin"}};
  std::string image;
  // The fixed formula gives the same 3000 bytes on every run: i=0 gives 7, i=1 gives 138, and &
  // 0xFF keeps each value within one byte.
  for (int i = 0; i < 3000; ++i) image += char((i * 131 + 7) & 0xFF);
  // Steps run left to right and stop at the first failure, so files written before it are left in
  // place.
  const bool written =
      Write(folder + "/AppConfig.ini", "[APP_KEYS]\nCatalogAppId=" + catalogId + "\n") &&
      Write(folder + "/AppConfig.dfu",
            fdtest::MakeContainer(fdtest::KeyText(catalogId), fdtest::CatalogJson(entries))) &&
      MakeFolder(folder + "/fw") && MakeFolder(folder + "/fw/demo") &&
      Write(folder + "/fw/demo/demo.bin", fdtest::MakeContainer(fdtest::KeyText(imageId), image));
  if (!written) {
    std::fprintf(stderr, "make_demo_catalog: the demo catalogue in %s is not complete\n", folder.c_str());
    return 1;
  }
  std::printf("demo catalogue written to %s (image demo-1.0.0, 3000 bytes)\n", folder.c_str());
  return 0;
}
