#pragma once
// The answer log: every reported answer is appended to one text file and,
// when console output is on, echoed to the standard output as a framed block.

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace zelt::output {

// One answer as it is logged; the texts are written unchanged.
struct Result {
  std::string Question{};
  std::string Answer{};
  std::string ImagePath{};
  std::string RawText{};  // the model's whole reply
};

// Safe for use from several tasks at once: each record and console block is
// written whole, in the order the calls took the handler's lock.
class Handler {
 public:
  using Clock = std::function<base::Time()>;

  // Makes dir (and its parents) and opens dir/name for appending, creating it
  // with mode 0644. The clock stamps records and the console blocks go to out;
  // both can be replaced for tests.
  static base::Result<std::unique_ptr<Handler>> New(const std::string& dir, const std::string& name,
                                                    bool console, Clock now = {}, std::FILE* out = stdout);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Echoes the block when console output is on, then appends the record
  // stamped with the current time. Only the append can fail.
  base::Result<void> Output(const Result& r);

  // Closes the log file; later records fail. Closing twice is not an error.
  base::Result<void> Close();

  const std::string& GetLogPath() const { return logPath_; }

 private:
  Handler(int fd, std::string path, bool console, Clock now, std::FILE* out);

  std::mutex mu_;  // keeps records and console blocks whole; guards logFile_
  int logFile_;
  const std::string logPath_;
  const bool consoleOut_;
  const Clock now_;
  std::FILE* const out_;
};

}  // namespace zelt::output
