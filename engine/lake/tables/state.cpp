#include "engine/lake/tables/state_internal.h"

#include "base/env.h"
#include "engine/repo/repo.h"

namespace kestrune::lake {
namespace {

// The states of the open stores by store folder. It only finds a state: the
// store owns it through its close hook, which closes it and takes it out.
class Index {
 public:
  std::shared_ptr<State> Find(repo::Repo& r) {
    std::lock_guard lk(mu_);
    auto it = states_.find(r.Root());
    if (it == states_.end()) return nullptr;
    return it->second.lock();
  }

  // The state made for r now, unless another task made one first.
  std::shared_ptr<State> Add(repo::Repo& r, const std::shared_ptr<State>& made) {
    std::lock_guard lk(mu_);
    auto& slot = states_[r.Root()];
    if (auto held = slot.lock()) return held;
    slot = made;
    return made;
  }

  void Remove(const std::string& root, const State* st) {
    std::lock_guard lk(mu_);
    auto it = states_.find(root);
    if (it == states_.end()) return;
    auto held = it->second.lock();
    if (!held || held.get() == st) states_.erase(it);
  }

  std::size_t Size() {
    std::lock_guard lk(mu_);
    return states_.size();
  }

 private:
  std::mutex mu_;  // guards states_
  std::map<std::string, std::weak_ptr<State>, std::less<>> states_;
};

Index& index() {
  static Index i;
  return i;
}

}  // namespace

DeltaSettings deltaSettingsFromEnv() {
  DeltaSettings s;
  s.PutPhases = !base::EnvString("LIRSO_PUT_PHASES", "").empty();
  s.PipeTrace = !base::EnvString("LIRSO_PIPE_TRACE", "").empty();
  s.FoldMemberAdd = base::EnvSwitch("LIRSO_FOLD_MEMBER_ADD", true);
  s.GroupLinger = base::EnvPositiveMs("LIRSO_GROUP_LINGER_MS", s.GroupLinger);
  s.CoalesceWindow = base::EnvPositiveMs("LIRSO_COALESCE_WINDOW_MS", s.CoalesceWindow);
  s.CoalesceMax = base::EnvPositiveInt("LIRSO_COALESCE_MAX", s.CoalesceMax);
  s.MemberBatch = base::EnvSwitch("LIRSO_MEMBER_BATCH", false);
  s.MemberWriters = base::EnvPositiveInt("LIRSO_MEMBER_WRITERS", s.MemberWriters);
  s.MemberRows = base::EnvPositiveInt("LIRSO_MEMBER_ROWS", s.MemberRows);
  s.MemberBacklog = base::EnvPositiveInt("LIRSO_MEMBER_BACKLOG", s.MemberBacklog);
  s.FoldMembers = base::EnvPositiveInt("LIRSO_COLL_FOLD_MEMBERS", s.FoldMembers);
  return s;
}

DeltaSettings deltaSettings(repo::Repo& r) { return StateOf(r)->Settings(); }

State::State(repo::Repo& r)
    : r_(r),
      root_(r.Root()),
      settings_(deltaSettingsFromEnv()) {}

State::~State() {
  Close();
  index().Remove(root_, this);
}

DeltaSettings State::Settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}

void State::SetSettings(const DeltaSettings& s) {
  std::lock_guard lk(mu_);
  settings_ = s;
}

std::shared_ptr<const DeltaSeams> State::Seams() const {
  std::lock_guard lk(mu_);
  return seams_;
}

void State::SetSeams(DeltaSeams s) {
  auto next = std::make_shared<const DeltaSeams>(std::move(s));
  std::lock_guard lk(mu_);
  seams_ = std::move(next);
}

bool State::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void State::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // A part made from here on (a fold's last commit) is stopped as it is made.
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lk(partsMu_);
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) (*it)();
}

std::shared_ptr<State> StateOf(repo::Repo& r) {
  if (auto st = index().Find(r)) return st;
  auto made = std::make_shared<State>(r);
  // The hook goes first so that no other task finds a state a closed store
  // will never close; a state that loses the race below is closed unused.
  if (!r.OnClose([made, root = r.Root()] {
        made->Close();
        index().Remove(root, made.get());
      })) {
    made->Close();
    return made;
  }
  return index().Add(r, made);
}

namespace detail {
std::size_t liveStates() { return index().Size(); }
}  // namespace detail

}  // namespace kestrune::lake
