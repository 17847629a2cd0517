// The harness's own X server: the window tests type with xdotool, whose key
// release can come late on a busy machine; with auto-repeat on, the server
// would repeat the key ("10.20...30.250" for "10.20.30.250").
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include "GuiHarness.h"

namespace {

TEST(GuiHarnessTest, TheServerDoesNotRepeatAHeldKey) {
  std::string missing;
  if (!guitest::GuiToolsAvailable(&missing)) GTEST_SKIP() << missing;
  guitest::XServer x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(nullptr, display) << x.display();
  XKeyboardState state{};
  XGetKeyboardControl(display, &state);
  EXPECT_EQ(AutoRepeatModeOff, state.global_auto_repeat);
  XCloseDisplay(display);
}

}  // namespace
