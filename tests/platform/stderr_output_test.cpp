// OutputDebugStringA with $TIDELINK_DEBUG_OUTPUT=stderr. The variable is read
// once, at the first call, so this test has a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/winapi.h"

TEST(DebugOutput, StderrWhenAsked) {
  setenv("TIDELINK_DEBUG_OUTPUT", "stderr", 1);
  testing::internal::CaptureStderr();
  OutputDebugStringA("to stderr\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}
