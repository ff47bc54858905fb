#pragma once
// One run of watching, shared by its capture task, its analysis task and the
// workers of the analysis.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/timefmt.h"
#include "internal/question/accumulator.h"

namespace zelt::watch {

inline constexpr std::size_t kFrameQueueSize = 16;
inline constexpr std::size_t kAnswerQueueSize = 64;
// Reads that ask for answers with the transcription, until one brings an answer.
inline constexpr std::int64_t kInlineReads = 3;

// dir and name joined by one "/"; dir alone for an empty name.
inline std::string joinPath(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct session {
  session(std::string id_, std::string frame_dir, base::Time started_)
      : id(std::move(id_)), started(started_), frameDir(std::move(frame_dir)) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context());
    stop = std::move(ctx);
    cancelStop = std::move(cancel);
  }

  const std::string id;
  const base::Time started;
  const std::string frameDir;

  base::Queue<std::string> frames{kFrameQueueSize};  // frame paths; closed when capturing ends
  question::Accumulator acc;

  base::Context stop;  // done once Stop was called
  base::Context::CancelFunc cancelStop;
  std::atomic<bool> stopped{false};
  base::Event done;  // closed when the analysis has finished

  std::atomic<std::int64_t> grabbed{0};
  std::atomic<std::int64_t> selected{0};
  std::atomic<std::int64_t> framesRead{0};
  std::atomic<std::int64_t> sightings{0};
  std::atomic<std::int64_t> dispatched{0};
  std::atomic<std::int64_t> answered{0};
  std::atomic<std::int64_t> framesStarted{0};
  std::atomic<bool> inlineAnswered{false};

  std::mutex timingMu;  // guards readMS
  std::map<std::string, std::int64_t> readMS;  // frame file name → read time
};

}  // namespace zelt::watch
