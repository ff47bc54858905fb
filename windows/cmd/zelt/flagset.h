#pragma once
// Command-line flags read the way Go's flag package reads them, so that the
// program's command line, its usage text and its messages stay as users know
// them: "-name value", "-name=value", "--name", a switch turned on by "-name"
// alone (a value only after "="), parsing ending at the first word that is no
// flag or after "--".

#include <chrono>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace zelt {

// The kind of the error Parse returns for -h or -help.
inline constexpr std::string_view kErrHelp = "help";

class FlagSet {
 public:
  // program names the program in the usage text.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each definition sets *p to def; *p must outlive the set. A name is
  // defined once.
  void Bool(std::string name, bool* p, bool def, std::string usage);
  void Int(std::string name, std::int64_t* p, std::int64_t def, std::string usage);
  void Float(std::string name, double* p, double def, std::string usage);
  void Duration(std::string name, std::chrono::nanoseconds* p, std::chrono::nanoseconds def,
                std::string usage);
  void String(std::string name, std::string* p, std::string def, std::string usage);

  // Reads the flags from args (the words after the program's name), stopping
  // at the first word that is not a flag. Fails with Go's messages ("flag
  // provided but not defined: -x", "invalid value \"y\" for flag -port: parse
  // error", …); -h and -help, when not defined, fail with kind kErrHelp.
  base::Result<void> Parse(std::span<const std::string> args);

  // The words left after the flags.
  const std::vector<std::string>& Args() const { return args_; }

  // The flags that Parse set, in the order of their names, each with its
  // value written as text (switches true or false, durations as 1m30s,
  // numbers in shortest form).
  std::vector<std::pair<std::string, std::string>> Given() const;

  // "Usage of <program>:" and every flag, in the order of its name, with its
  // help text and its default where that is not the type's zero value.
  std::string Usage() const;

 private:
  using Target = std::variant<bool*, std::int64_t*, double*, std::chrono::nanoseconds*, std::string*>;
  struct Flag {
    std::string usage;
    Target target;
    std::string def_text;
  };

  void Define(std::string name, Target target, std::string usage);
  // The flag's value as text.
  static std::string Text(const Target& t);

  std::string program_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, const Flag*, std::less<>> actual_;
  std::vector<std::string> args_;
};

// Go's strconv.FormatFloat(v, 'g', -1, 64): the shortest text that reads back
// as v, with an exponent below 1e-4 and from 1e6 ("1e+06").
std::string FormatGoFloat(double v);

}  // namespace zelt
