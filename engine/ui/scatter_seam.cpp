/*
 * Forwards a distributed query to the function last set, or to lake::ScatterRun while none is set.
 */
#include "engine/ui/scatter_seam.h"

#include <mutex>

namespace kestrune::ui {

namespace {

std::mutex scatterMu;  // scatterFunc
ScatterRunFunc scatterFunc;

}  // namespace

void setScatterRun(ScatterRunFunc f) {
  std::lock_guard lk(scatterMu);
  scatterFunc = std::move(f);
}

base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                     bool explain, bool sizing, const ScatterViews& views, bool noRefresh,
                                     bool requirePeer) {
  ScatterRunFunc f;
  {
    // Copied out so the query runs without the lock; a long query then holds up neither other
    // queries nor setScatterRun.
    std::lock_guard lk(scatterMu);
    f = scatterFunc;
  }
  if (!f) return lake::ScatterRun(env, sql, merge, json, explain, sizing, views, noRefresh, requirePeer);
  return f(env, sql, merge, json, explain, sizing, views, noRefresh, requirePeer);
}

}  // namespace kestrune::ui
