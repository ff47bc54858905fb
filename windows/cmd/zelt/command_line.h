#pragma once
// The flags of the zelt program, with their defaults and help texts.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "windows/cmd/zelt/flagset.h"

namespace zelt {

struct Options {
  std::int64_t port;
  std::int64_t monitor;
  std::string window;
  std::string region;
  bool list_displays;
  bool watch;
  bool console;
  std::chrono::nanoseconds poll;
  std::chrono::nanoseconds min_interval;
  double change;
  double move;
  std::int64_t still;
  std::int64_t quality;
  std::int64_t max_edge;
  std::string config;
  std::string frame_dir;
  std::string store_url;
  bool no_cache;
  std::string ai_backend;
  std::string ai_agent;
  std::string ai_url;
  std::string ai_key;
  std::string ai_channel;
  bool no_node;
  std::string autostart;
};

// The program's flags bound to one Options record, which starts at the defaults.
class CommandLine {
 public:
  // program names the program in the usage text.
  explicit CommandLine(std::string program);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Reads args (the words after the program's name); see FlagSet::Parse.
  base::Result<void> Parse(std::span<const std::string> args) { return flags_.Parse(args); }

  const Options& options() const { return opts_; }
  const FlagSet& flags() const { return flags_; }

 private:
  Options opts_;
  FlagSet flags_;
};

}  // namespace zelt
