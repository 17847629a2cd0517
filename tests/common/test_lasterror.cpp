// A failed call's reason: the texts it noted, else its fallback text, else
// the text of its status; a call that succeeds leaves no reason.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/LastError.h"

namespace {

using tl::lasterror::CallScope;
using tl::lasterror::Text;

struct Case {
  const char* label;
  const char* noted;     // a text queued by the call; nullptr: none
  const char* fallback;  // nullptr: none
  long status;
  const char* reason;    // nullptr: the thread has no reason
};

TEST(LastErrorFallback, NotedTextThenFallbackThenStatusText) {
  const Case cases[] = {
      {"status text", nullptr, nullptr, 1, "ERR_NOT_SUPPORTED: not supported by this device or channel"},
      {"fallback", nullptr, "No adapter found here", 1, "No adapter found here"},
      {"noted text wins", "the call's own reason", "No adapter found here", 1, "the call's own reason"},
      {"success keeps no reason", nullptr, "No adapter found here", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<Text> noted;  // kept as its queue keeps it
    {
      CallScope scope;
      if (c.noted != nullptr) {
        noted = std::make_shared<Text>(c.noted);
        tl::lasterror::Note(noted);
      }
      if (c.fallback != nullptr) tl::lasterror::NoteFallback(c.fallback);
      scope.End(c.status);
    }
    std::string text;
    if (c.reason == nullptr) {
      EXPECT_FALSE(tl::lasterror::TakeReason(text)) << text;
      continue;
    }
    ASSERT_TRUE(tl::lasterror::TakeReason(text));
    EXPECT_EQ(c.reason, text);
    // One reason text only: the fallback is not given after a noted text.
    EXPECT_FALSE(tl::lasterror::TakeReason(text)) << text;
  }
  // A fallback outside any call is dropped: the next failure gives its
  // status text.
  tl::lasterror::NoteFallback("outside any call");
  {
    CallScope scope;
    scope.End(7);
  }
  std::string text;
  ASSERT_TRUE(tl::lasterror::TakeReason(text));
  EXPECT_EQ("ERR_FAILED: the operation failed", text);
}

}  // namespace
