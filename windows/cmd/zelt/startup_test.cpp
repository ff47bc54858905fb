#include "windows/cmd/zelt/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "windows/internal/platform/sim/machine.h"
#include "windows/internal/platform/sim/manual_clock.h"

namespace zelt {
namespace {

// What WarnIfWide tells about one capture of the primary display.
std::string WarningFor(int width, bool grab_fails) {
  auto machine = std::make_shared<platform::sim::Machine>(std::make_shared<platform::sim::ManualClock>());
  machine->AddDisplay({"wide", {{0, 0}, {width, 8}}, true});
  if (grab_fails) machine->Fail(platform::sim::Call::kCopyDesktop, base::Error("the screen is locked"));
  auto grabber = screen::Open(platform::sim::Machine::Bundle(machine), {});
  EXPECT_TRUE(grabber) << grabber.error().Text();
  if (!grabber) return "";
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  WarnIfWide(**grabber, out);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(WarnIfWideTest, WarnsOnlyForCapturesWiderThanTheModelReads) {
  const std::string wide =
      "ℹ️  This capture is 2561 pixels wide, and the model reads about 1568.\n"
      "   Small text will arrive shrunk. Watching just the window the test is in\n"
      "   (-window \"...\") or a part of the screen (-region x,y,w,h) reads it at full size.\n";
  const struct {
    int width;
    bool grab_fails;
    std::string want;
  } cases[] = {
      {2560, false, ""},
      {2561, false, wide},
      {2561, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << (c.grab_fails ? ", failing" : ""));
    EXPECT_EQ(WarningFor(c.width, c.grab_fails), c.want);
  }
}

TEST(NotPairedTest, OnlyWhatAJoinMendsKeepsStartUpWaiting) {
  const struct {
    std::string error;
    bool waits;
  } cases[] = {
      {"no peer called \"agent\" in this node's peer table (a node id, its first 8+ characters, or a name)", true},
      {"this node is not paired with an agent: channel \"corvale\" is not open on it (set ai.channel.agent, or "
       "-ai-agent)",
       true},
      {"no Kestrune node at http://127.0.0.1:1 to reach an agent through: connection refused", false},
      {"channel \"corvale\" on this node is open to more than one node, so which is the agent is not clear: set "
       "ai.channel.agent, or -ai-agent",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(NotPaired(base::Error(c.error)), c.waits);
  }
}

}  // namespace
}  // namespace zelt
