// What every replica can do through its own operations list.

#include "engine/repo/replication.h"

namespace kestrune::repo {

base::Result<OpsPage> replica::Peer::OpsSincePage(const ops::VersionVector& theirs,
                                                  const std::function<bool(const ops::Op&)>& fits) {
  auto list = OpsSince(theirs);
  if (!list) return std::unexpected(list.error());
  OpsPage page{.Ops = {}, .Total = list->size()};
  for (ops::Op& op : *list) {
    if (!fits(op)) break;
    page.Ops.push_back(std::move(op));
  }
  return page;
}

}  // namespace kestrune::repo
