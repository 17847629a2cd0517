// make_demo_catalog FOLDER: writes a demo firmware catalogue beside a device
// tool: AppConfig.ini ([APP_KEYS] CatalogAppId), AppConfig.dfu with one
// embedded image "demo-1.0.0" and the encrypted 3000-byte image
// fw/demo/demo.bin. Uses the test fixtures' own container encoder.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "FlintdeskFixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_demo_catalog FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const std::string catalogId = "demo-catalog-0f4e2d1c";
  const std::string imageId = "5b8e0c3a-7f21-4d6e-9a40-1c2b3d4e5f60";
  testsupport::WriteFile(folder + "/AppConfig.ini", "[APP_KEYS]\nCatalogAppId=" + catalogId + "\n");
  const std::vector<fdtest::CatalogEntry> entries = {
      {"{8A1F0000-0000-4000-8000-000000000001}", imageId, "fw\\\\demo", "demo-1.0.0", "demo.bin"}};
  testsupport::WriteFile(folder + "/AppConfig.dfu",
                         fdtest::MakeContainer(fdtest::KeyText(catalogId), fdtest::CatalogJson(entries)));
  std::string image;
  for (int i = 0; i < 3000; ++i) image += char((i * 131 + 7) & 0xFF);
  mkdir((folder + "/fw").c_str(), 0755);
  mkdir((folder + "/fw/demo").c_str(), 0755);
  testsupport::WriteFile(folder + "/fw/demo/demo.bin", fdtest::MakeContainer(fdtest::KeyText(imageId), image));
  printf("demo catalogue written to %s (image demo-1.0.0, 3000 bytes)\n", folder.c_str());
  return 0;
}
