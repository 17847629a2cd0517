// A download whose local file cannot be written says why: the path and the
// system's reason, before any transfer starts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "appservices/CCurl_Util.h"
#include "appservices_test_support.h"

namespace {

// The download call of the service, reachable from the test.
class DownloadProbe : public CCurl_Util {
 public:
  using CCurl_Util::DownloadFile;
};

TEST(DownloadRefusal, TheReasonIsReported) {
  apptest::TempDir host;
  setenv("TIDELINK_HOST_DIR", host.path().c_str(), 1);
  setenv("no_proxy", "*", 1);
  apptest::TempDir local;
  apptest::WriteFile(local.file("ro.bin"), "keep");
  ASSERT_EQ(0, ::chmod(local.file("ro.bin").c_str(), 0444));
  ASSERT_EQ(0, ::mkdir(local.file("folder").c_str(), 0755));
  struct Row {
    std::string path;
    int err;
  };
  const Row rows[] = {
      {local.file("ro.bin"), EACCES},
      {local.file("folder"), EISDIR},
      {local.file("missing/x.bin"), ENOENT},
  };
  auto service = std::make_unique<DownloadProbe>();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    // The address is never reached: the local file is refused first.
    EXPECT_FALSE(service->DownloadFile(5, true, "http://127.0.0.1:9", "x.bin", row.path, error));
    EXPECT_EQ(0u, error.rfind("Cannot write " + row.path + ": ", 0)) << error;
    EXPECT_NE(std::string::npos, error.find(std::strerror(row.err))) << error;
  }
  EXPECT_EQ("keep", apptest::ReadFile(local.file("ro.bin")));
  service.reset();
  unsetenv("TIDELINK_HOST_DIR");
}

}  // namespace
