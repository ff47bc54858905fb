#include "windows/cmd/zelt/flagset.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "windows/cmd/zelt/command_line.h"

namespace zelt {
namespace {

using Given = std::vector<std::pair<std::string, std::string>>;
using Words = std::vector<std::string>;

TEST(CommandLineTest, ParsesLikeGo) {
  struct Case {
    Words args;
    std::string want_error;  // empty: parses
    Given want_given;        // the flags set, in name order, with their values as text
    Words want_rest;
  };
  const Case cases[] = {
      {{}, "", {}, {}},
      // The forms of a valued flag.
      {{"-port", "9000"}, "", {{"port", "9000"}}, {}},
      {{"-port=9000"}, "", {{"port", "9000"}}, {}},
      {{"--port", "9000"}, "", {{"port", "9000"}}, {}},
      {{"--port=9000"}, "", {{"port", "9000"}}, {}},
      // A value is the next word even when it looks like a flag.
      {{"-monitor", "-1"}, "", {{"monitor", "-1"}}, {}},
      {{"-window", "-x"}, "", {{"window", "-x"}}, {}},
      {{"-window=a=b"}, "", {{"window", "a=b"}}, {}},
      {{"-window="}, "", {{"window", ""}}, {}},
      // Go's integer forms.
      {{"-port", "0x1F"}, "", {{"port", "31"}}, {}},
      {{"-port", "010"}, "", {{"port", "8"}}, {}},
      {{"-port", "0b101"}, "", {{"port", "5"}}, {}},
      {{"-port", "1_000"}, "", {{"port", "1000"}}, {}},
      {{"-port", "+7"}, "", {{"port", "7"}}, {}},
      {{"-port", "-9223372036854775808"}, "", {{"port", "-9223372036854775808"}}, {}},
      // Switches take a value only after "=".
      {{"-watch"}, "", {{"watch", "true"}}, {}},
      {{"-watch=false"}, "", {{"watch", "false"}}, {}},
      {{"-watch=0"}, "", {{"watch", "false"}}, {}},
      {{"-watch=T"}, "", {{"watch", "true"}}, {}},
      {{"-watch", "false"}, "", {{"watch", "true"}}, {"false"}},
      // Durations and decimals, written back in their shortest forms.
      {{"-poll", "90s"}, "", {{"poll", "1m30s"}}, {}},
      {{"-min-interval=1.5s"}, "", {{"min-interval", "1.5s"}}, {}},
      {{"-change", "1e-3"}, "", {{"change", "0.001"}}, {}},
      {{"-change", "5"}, "", {{"change", "5"}}, {}},
      {{"-move", "1_0.5"}, "", {{"move", "10.5"}}, {}},
      {{"-move", "0x1p-2"}, "", {{"move", "0.25"}}, {}},
      {{"-move", "1e-400"}, "", {{"move", "0"}}, {}},
      // The last of a repeated flag wins; the names come out sorted.
      {{"-port", "1", "-port", "2"}, "", {{"port", "2"}}, {}},
      {{"-window", "w", "-autostart", "on", "-port", "9"}, "", {{"autostart", "on"}, {"port", "9"}, {"window", "w"}}, {}},
      // Flags end at the first other word, at "-" and after "--".
      {{"foo", "-port", "1"}, "", {}, {"foo", "-port", "1"}},
      {{"-port", "1", "--", "-watch"}, "", {{"port", "1"}}, {"-watch"}},
      {{"-", "-watch"}, "", {}, {"-", "-watch"}},
      // Go's messages.
      {{"-nope"}, "flag provided but not defined: -nope", {}, {}},
      {{"-nope=1"}, "flag provided but not defined: -nope", {}, {}},
      {{"-port"}, "flag needs an argument: -port", {}, {}},
      {{"-port", "abc"}, R"(invalid value "abc" for flag -port: parse error)", {}, {}},
      {{"-port", ""}, R"(invalid value "" for flag -port: parse error)", {}, {}},
      {{"-port", "08"}, R"(invalid value "08" for flag -port: parse error)", {}, {}},
      {{"-port", "1__0"}, R"(invalid value "1__0" for flag -port: parse error)", {}, {}},
      {{"-port", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -port: value out of range)", {}, {}},
      {{"-port", "99999999999999999999x"}, R"(invalid value "99999999999999999999x" for flag -port: value out of range)", {}, {}},
      {{"-watch=yes"}, R"(invalid boolean value "yes" for -watch: parse error)", {}, {}},
      {{"-watch="}, R"(invalid boolean value "" for -watch: parse error)", {}, {}},
      {{"-poll", "5"}, R"(invalid value "5" for flag -poll: parse error)", {}, {}},
      {{"-change", "1e400"}, R"(invalid value "1e400" for flag -change: value out of range)", {}, {}},
      {{"-change", "0x1"}, R"(invalid value "0x1" for flag -change: parse error)", {}, {}},
      {{"-change", "1e_5"}, R"(invalid value "1e_5" for flag -change: parse error)", {}, {}},
      {{"-change", "+nan"}, R"(invalid value "+nan" for flag -change: parse error)", {}, {}},
      {{"---port"}, "bad flag syntax: ---port", {}, {}},
      {{"-=1"}, "bad flag syntax: -=1", {}, {}},
      {{"--=1"}, "bad flag syntax: --=1", {}, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    CommandLine cl("zelt");
    auto r = cl.Parse(c.args);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want_error);
      EXPECT_FALSE(r.error().Is(kErrHelp));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(cl.flags().Given(), c.want_given);
    EXPECT_EQ(cl.flags().Args(), c.want_rest);
  }
}

TEST(CommandLineTest, HelpIsItsOwnOutcome) {
  for (const Words& args : {Words{"-h"}, Words{"-help"}, Words{"--help"}, Words{"-help=1"}, Words{"-port", "1", "-h"}}) {
    SCOPED_TRACE(args.back());
    CommandLine cl("zelt");
    auto r = cl.Parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrHelp));
  }
}

TEST(CommandLineTest, StartsAtTheDefaultsAndFillsTheOptions) {
  CommandLine defaults("zelt");
  const Options& d = defaults.options();
  EXPECT_EQ(d.port, 8080);
  EXPECT_EQ(d.monitor, 0);
  EXPECT_EQ(d.poll, std::chrono::milliseconds(250));
  EXPECT_EQ(d.min_interval, std::chrono::seconds(2));
  EXPECT_EQ(d.change, 0.3);
  EXPECT_EQ(d.move, 0.2);
  EXPECT_EQ(d.still, 2);
  EXPECT_EQ(d.quality, 92);
  EXPECT_EQ(d.max_edge, 0);
  EXPECT_FALSE(d.list_displays || d.watch || d.console || d.no_cache || d.no_node);
  EXPECT_TRUE(d.window.empty() && d.region.empty() && d.config.empty() && d.autostart.empty());

  CommandLine cl("zelt");
  ASSERT_TRUE(cl.Parse(Words{"-list-displays", "-watch", "-console", "-no-cache", "-no-node", "-still=4",
                             "-quality", "80", "-max-edge", "1568", "-config", "c.json", "-frame-dir", "f",
                             "-store-url", "http://127.0.0.1:1", "-ai-backend", "channel", "-ai-agent", "a",
                             "-ai-url", "u", "-ai-key", "k", "-ai-channel", "ch", "-region", "1,2,3,4",
                             "-autostart", "on"}));
  const Options& o = cl.options();
  EXPECT_TRUE(o.list_displays && o.watch && o.console && o.no_cache && o.no_node);
  EXPECT_EQ(o.still, 4);
  EXPECT_EQ(o.quality, 80);
  EXPECT_EQ(o.max_edge, 1568);
  EXPECT_EQ(o.config, "c.json");
  EXPECT_EQ(o.frame_dir, "f");
  EXPECT_EQ(o.store_url, "http://127.0.0.1:1");
  EXPECT_EQ(o.ai_backend, "channel");
  EXPECT_EQ(o.ai_agent, "a");
  EXPECT_EQ(o.ai_url, "u");
  EXPECT_EQ(o.ai_key, "k");
  EXPECT_EQ(o.ai_channel, "ch");
  EXPECT_EQ(o.region, "1,2,3,4");
  EXPECT_EQ(o.autostart, "on");
}

TEST(CommandLineTest, UsageListsEveryFlagByNameWithItsDefault) {
  CommandLine cl("/opt/zelt");
  EXPECT_EQ(cl.flags().Usage(),
            "Usage of /opt/zelt:\n"
            "  -ai-agent string\n"
            "    \tWith -ai-backend channel: the Kestrune node that serves the channel\n"
            "  -ai-backend string\n"
            "    \tHow to reach the model: channel, cli or api. Empty tries them in that order\n"
            "  -ai-channel string\n"
            "    \tThe channel to send prompts on (default: corvale)\n"
            "  -ai-key string\n"
            "    \tKey for that node, when it was started with one\n"
            "  -ai-url string\n"
            "    \tThe Kestrune node on this machine that carries the channel (default: the store's URL, or "
            "the usual loopback address)\n"
            "  -autostart string\n"
            "    \tRun this app at sign-in: \"on\" or \"off\". It takes the other flags given alongside it, "
            "then exits\n"
            "  -change float\n"
            "    \tHow much of the screen must differ from the last one read before it is read again, in "
            "percent (default 0.3)\n"
            "  -config string\n"
            "    \tPath to a configuration file\n"
            "  -console\n"
            "    \tKeep the console window open and log to it\n"
            "  -frame-dir string\n"
            "    \tWhere kept screens are written (default: under this user's local app data)\n"
            "  -list-displays\n"
            "    \tList the displays and exit\n"
            "  -max-edge int\n"
            "    \tScale kept screens so their longest edge is at most this, or 0 to keep them as captured\n"
            "  -min-interval duration\n"
            "    \tShortest gap between two screens being read, which is what bounds the cost of a screen "
            "that keeps changing (default 2s)\n"
            "  -monitor int\n"
            "    \tWhich display to watch: 0 for the primary one, 1..n as -list-displays numbers them, -1 for "
            "all of them at once\n"
            "  -move float\n"
            "    \tHow much of the screen two consecutive looks may differ by while it still counts as still, "
            "in percent (default 0.2)\n"
            "  -no-cache\n"
            "    \tAnswer every question afresh, even one answered on an earlier run\n"
            "  -no-node\n"
            "    \tDo not run the built-in Kestrune node, even when the channel backend is wanted\n"
            "  -poll duration\n"
            "    \tHow often to look at the screen (default 250ms)\n"
            "  -port int\n"
            "    \tPort for the dashboard (default 8080)\n"
            "  -quality int\n"
            "    \tJPEG quality for kept screens (default 92)\n"
            "  -region string\n"
            "    \tWatch a rectangle of the desktop instead, as x,y,width,height\n"
            "  -still int\n"
            "    \tHow many consecutive looks must show no movement before a screen is read (default 2)\n"
            "  -store-url string\n"
            "    \tKestrune node URL for persisting answers (empty = no persistence)\n"
            "  -watch\n"
            "    \tStart watching as soon as the app starts, rather than from the tray or the dashboard\n"
            "  -window string\n"
            "    \tWatch the frontmost window whose title contains this text, instead of a whole display\n");
}

TEST(FlagSetTest, UsageQuotesTextDefaultsAndKeepsOneLetterSwitchesOnOneLine) {
  bool v = false, on = false;
  std::string s;
  std::int64_t n = 0;
  FlagSet f("p");
  f.Bool("v", &v, false, "verbose");
  f.Bool("on", &on, true, "first line\nsecond line");
  f.String("s", &s, "a b", "text");
  f.Int("n", &n, 0, "count");
  EXPECT_EQ(f.Usage(),
            "Usage of p:\n"
            "  -n int\n    \tcount\n"
            "  -on\n    \tfirst line\n    \tsecond line (default true)\n"
            "  -s string\n    \ttext (default \"a b\")\n"
            "  -v\tverbose\n");
}

TEST(FormatGoFloatTest, WritesTheShortestTextAsGoDoes) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {0.3, "0.3"},
      {0.2, "0.2"},
      {100, "100"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatGoFloat(c.v), c.want) << c.want;
}

}  // namespace
}  // namespace zelt
