#pragma once
// The distributed query as the SQL route reaches it: the lake's, unless a
// test has set a function in its place.

#include <functional>
#include <string>

#include "base/error.h"
#include "engine/lake/scatter/scatter.h"

namespace kestrune::ui {

using ScatterEnv = lake::ScatterEnv;
using ScatterViews = lake::ScatterViews;

using ScatterRunFunc =
    std::function<base::Result<std::string>(const ScatterEnv& env, const std::string& sql, const std::string& merge,
                                            bool json, bool explain, bool sizing, const ScatterViews& views,
                                            bool noRefresh, bool requirePeer)>;

// Sets the function ScatterRun calls; an empty one puts back lake::ScatterRun.
void setScatterRun(ScatterRunFunc f);

// Plans sql, runs its partial queries here and on the peers holding members,
// and merges them (with json, a JSON array of row objects; "[]" when no
// partial produced a file): lake::ScatterRun, or the function set.
base::Result<std::string> ScatterRun(const ScatterEnv& env, const std::string& sql, const std::string& merge, bool json,
                                     bool explain, bool sizing, const ScatterViews& views, bool noRefresh,
                                     bool requirePeer);

}  // namespace kestrune::ui
