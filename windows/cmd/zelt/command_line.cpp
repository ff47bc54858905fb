#include "windows/cmd/zelt/command_line.h"

namespace zelt {

using namespace std::chrono_literals;

CommandLine::CommandLine(std::string program) : flags_(std::move(program)) {
  FlagSet& f = flags_;
  Options& o = opts_;
  f.Int("port", &o.port, 8080, "Port for the dashboard");
  f.Int("monitor", &o.monitor, 0,
        "Which display to watch: 0 for the primary one, 1..n as -list-displays numbers them, -1 for all of "
        "them at once");
  f.String("window", &o.window, "",
           "Watch the frontmost window whose title contains this text, instead of a whole display");
  f.String("region", &o.region, "", "Watch a rectangle of the desktop instead, as x,y,width,height");
  f.Bool("list-displays", &o.list_displays, false, "List the displays and exit");
  f.Bool("watch", &o.watch, false,
         "Start watching as soon as the app starts, rather than from the tray or the dashboard");
  f.Bool("console", &o.console, false, "Keep the console window open and log to it");
  f.Duration("poll", &o.poll, 250ms, "How often to look at the screen");
  f.Duration("min-interval", &o.min_interval, 2s,
             "Shortest gap between two screens being read, which is what bounds the cost of a screen that "
             "keeps changing");
  f.Float("change", &o.change, 0.3,
          "How much of the screen must differ from the last one read before it is read again, in percent");
  f.Float("move", &o.move, 0.2,
          "How much of the screen two consecutive looks may differ by while it still counts as still, in "
          "percent");
  f.Int("still", &o.still, 2, "How many consecutive looks must show no movement before a screen is read");
  f.Int("quality", &o.quality, 92, "JPEG quality for kept screens");
  f.Int("max-edge", &o.max_edge, 0,
        "Scale kept screens so their longest edge is at most this, or 0 to keep them as captured");
  f.String("config", &o.config, "", "Path to a configuration file");
  f.String("frame-dir", &o.frame_dir, "",
           "Where kept screens are written (default: under this user's local app data)");
  f.String("store-url", &o.store_url, "", "Kestrune node URL for persisting answers (empty = no persistence)");
  f.Bool("no-cache", &o.no_cache, false, "Answer every question afresh, even one answered on an earlier run");
  f.String("ai-backend", &o.ai_backend, "",
           "How to reach the model: channel, cli or api. Empty tries them in that order");
  f.String("ai-agent", &o.ai_agent, "", "With -ai-backend channel: the Kestrune node that serves the channel");
  f.String("ai-url", &o.ai_url, "",
           "The Kestrune node on this machine that carries the channel (default: the store's URL, or the "
           "usual loopback address)");
  f.String("ai-key", &o.ai_key, "", "Key for that node, when it was started with one");
  f.String("ai-channel", &o.ai_channel, "", "The channel to send prompts on (default: corvale)");
  f.Bool("no-node", &o.no_node, false,
         "Do not run the built-in Kestrune node, even when the channel backend is wanted");
  f.String("autostart", &o.autostart, "",
           "Run this app at sign-in: \"on\" or \"off\". It takes the other flags given alongside it, then "
           "exits");
}

}  // namespace zelt
