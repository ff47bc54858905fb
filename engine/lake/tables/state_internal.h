#pragma once
// The lake's state of one library: its settings and seams, and every cache,
// queue and task the lake keeps for it (each part made on first use by the
// source file it belongs to). The store holds it through its close hook, so
// that closing the store stops and joins every task of it and frees the rest;
// nothing of one library is kept in process globals.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace kestrune::repo {
class Repo;
}

namespace kestrune::lake {

// The write path's settings, read from the environment when the library's
// state is made; tests set their own.
struct DeltaSettings {
  bool PutPhases = false;     // LIRSO_PUT_PHASES: timing lines in the store's log
  bool PipeTrace = false;     // LIRSO_PIPE_TRACE: trace lines in the store's log
  bool FoldMemberAdd = true;  // LIRSO_FOLD_MEMBER_ADD: the member's file_add rides with the manifest
  std::chrono::milliseconds GroupLinger{0};     // LIRSO_GROUP_LINGER_MS
  std::chrono::milliseconds CoalesceWindow{2};  // LIRSO_COALESCE_WINDOW_MS
  std::int64_t CoalesceMax = 16;                // LIRSO_COALESCE_MAX
  bool MemberBatch = false;                     // LIRSO_MEMBER_BATCH: appends share members
  std::int64_t MemberWriters = 64;              // LIRSO_MEMBER_WRITERS: writers per collection
  std::int64_t MemberRows = 100000;             // LIRSO_MEMBER_ROWS: rows a writer joins
  std::int64_t MemberBacklog = 2;               // LIRSO_MEMBER_BACKLOG: commit backlog that queues a put
  std::int64_t FoldMembers = 64;                // LIRSO_COLL_FOLD_MEMBERS: members that start an automatic fold
  std::chrono::milliseconds HotIdle{5000};      // idle time after which the hot cache's worker ends
};
// The settings as the environment gives them now.
DeltaSettings deltaSettingsFromEnv();

// What other parts of the write path plug in; each unset one does nothing.
struct DeltaSeams {
  // After a commit: the collection's member count and manifest size.
  std::function<void(repo::Repo&, std::string_view collection, std::size_t members, std::int64_t bytes)> FoldCheck{};
};

class State {
 public:
  explicit State(repo::Repo& r);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // The store this state was made for.
  repo::Repo& Store() const { return r_; }

  DeltaSettings Settings() const;
  void SetSettings(const DeltaSettings& s);
  // The seams set on this library: none until a test sets them, when the
  // write path uses its own.
  std::shared_ptr<const DeltaSeams> Seams() const;
  void SetSeams(DeltaSeams s);

  // The part of type P, made as P(*this) on first use and kept until the
  // state goes. A part with a Stop() has it called by Close, the parts made
  // last first; one made after Close is stopped before any task can find it.
  template <class P>
  P& Part() {
    const std::type_index key(typeid(P));
    {
      std::lock_guard lk(partsMu_);
      auto it = parts_.find(key);
      if (it != parts_.end()) return *static_cast<P*>(it->second.get());
      if (!Closed()) {
        auto p = std::make_shared<P>(*this);
        if constexpr (requires { p->Stop(); }) stops_.push_back([p] { p->Stop(); });
        return *static_cast<P*>(parts_.emplace(key, std::move(p)).first->second.get());
      }
    }
    // Stopped outside the lock, for a stop may ask for another part.
    auto p = std::make_shared<P>(*this);
    if constexpr (requires { p->Stop(); }) p->Stop();
    std::lock_guard lk(partsMu_);
    return *static_cast<P*>(parts_.emplace(key, std::move(p)).first->second.get());
  }

  // Stops and joins every task of the state's parts; parts that start tasks
  // start none afterwards. A second call does nothing.
  void Close();
  // Whether Close has begun.
  bool Closed() const;

 private:
  repo::Repo& r_;
  const std::string root_;  // the store folder, which outlives r_ in the index
  mutable std::mutex mu_;  // guards settings_, seams_ and closed_
  DeltaSettings settings_;
  std::shared_ptr<const DeltaSeams> seams_;
  bool closed_ = false;
  std::mutex partsMu_;  // guards parts_ and stops_
  std::map<std::type_index, std::shared_ptr<void>> parts_;
  std::vector<std::function<void()>> stops_;
};

// The state of the library r belongs to, made on first use and closed with
// the store.
std::shared_ptr<State> StateOf(repo::Repo& r);

// The settings of the library r belongs to.
DeltaSettings deltaSettings(repo::Repo& r);

namespace detail {
// How many libraries' states are alive in the process.
std::size_t liveStates();
}  // namespace detail

}  // namespace kestrune::lake
