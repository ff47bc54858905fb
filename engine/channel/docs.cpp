// The hub's document calls over the library's collections.

#include <nlohmann/json.hpp>

#include "engine/channel/channel.h"
#include "engine/lake/read/doc.h"
#include "engine/lake/write/docput.h"
#include "engine/lake/write/docupdate.h"

namespace kestrune::channel {

using json = nlohmann::json;

namespace {

class LakeDocStore final : public Docs {
 public:
  explicit LakeDocStore(repo::Repo& r) : r_(r) {}

  base::Result<void> Put(const std::string& collection, const json& docs) override {
    auto put = lake::DocPutTS(r_, collection, docs);
    if (!put) return std::unexpected(put.error());
    return base::Ok();
  }

  base::Result<std::string> Get(const std::string& collection, const std::string& id) override {
    return lake::DocGet(r_, collection, id);
  }

  base::Result<std::vector<std::string>> Find(const std::string& collection, const json& filter,
                                              const std::string& sortField, bool desc,
                                              std::int64_t limit) override {
    auto found = lake::docFindCore(r_, collection, filter, {{sortField, desc}}, 0, limit, false);
    if (!found) return std::unexpected(found.error());
    return std::move(found->Docs);
  }

  base::Result<void> Update(const std::string& collection, const std::vector<std::string>& ids,
                            const json& set) override {
    if (ids.empty()) return base::Ok();
    auto done = lake::DocUpdate(r_, collection, {{"_id", {{"$in", ids}}}}, {{"$set", set}}, true, false);
    if (!done) return std::unexpected(done.error());
    return base::Ok();
  }

 private:
  repo::Repo& r_;
};

}  // namespace

std::unique_ptr<Docs> LakeDocs(repo::Repo& r) { return std::make_unique<LakeDocStore>(r); }

}  // namespace kestrune::channel
