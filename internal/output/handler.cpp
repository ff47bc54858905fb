#include "internal/output/handler.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/os_file.h"

namespace zelt::output {

namespace {

base::Error SysError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

std::string ConsoleBlock(const Result& r, base::Time at) {
  const std::tm tm = base::LocalTm(at);
  return fmt::format(
      "\n{}\n"
      "📷 Captured at: {:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}\n{}\n"
      "❓ QUESTION: {}\n{}\n"
      "✅ ANSWER: {}\n{}\n",
      std::string(59, '='), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      std::string(58, '-'), r.Question, std::string(58, '-'), r.Answer, std::string(58, '='));
}

}  // namespace

base::Result<std::unique_ptr<Handler>> Handler::New(const std::string& dir, const std::string& name,
                                                     bool console, Clock now, std::FILE* out) {
  if (auto r = base::MkdirAll(dir, 0755); !r) return base::Wrapf(r.error(), "failed to create log directory");
  std::string path = base::Utf8Path((base::FsPath(dir) / base::FsPath(name)).lexically_normal());
  int fd = base::OpenFd(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd < 0) return base::Wrapf(SysError("open", path, errno), "failed to open log file");
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<Handler>(new Handler(fd, std::move(path), console, std::move(now), out));
}

Handler::Handler(int fd, std::string path, bool console, Clock now, std::FILE* out)
    : logFile_(fd), logPath_(std::move(path)), consoleOut_(console), now_(std::move(now)), out_(out) {}

Handler::~Handler() { (void)Close(); }

base::Result<void> Handler::Output(const Result& r) {
  std::lock_guard lock(mu_);
  const base::Time at = now_();
  if (consoleOut_) {
    const std::string block = ConsoleBlock(r, at);
    std::fwrite(block.data(), 1, block.size(), out_);
    std::fflush(out_);
  }
  const std::string record = fmt::format("[{}]\nImage: {}\nQuestion: {}\nAnswer: {}\nRaw: {}\n\n",
                                         base::FormatRFC3339(at), r.ImagePath, r.Question, r.Answer, r.RawText);
  if (logFile_ < 0)
    return base::Wrapf(base::Error(fmt::format("write {}: file already closed", logPath_)), "failed to write log");
  if (!base::WriteAll(logFile_, record)) {
    return base::Wrapf(SysError("write", logPath_, errno), "failed to write log");
  }
  return base::Ok();
}

base::Result<void> Handler::Close() {
  std::lock_guard lock(mu_);
  if (logFile_ < 0) return base::Ok();
  int fd = logFile_;
  logFile_ = -1;
  if (::close(fd) != 0) return std::unexpected(SysError("close", logPath_, errno));
  return base::Ok();
}

}  // namespace zelt::output
