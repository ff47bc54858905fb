// Saved filters, notebooks and the migration answers over a real library.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <filesystem>
#include <map>

#include "engine/lake/write/docput.h"
#include "engine/lake/tables/follow.h"
#include "engine/lake/tables/members.h"
#include "engine/ui/testing/live_api.h"

namespace kestrune::ui {
namespace {

using nlohmann::json;
using testing::LiveApi;

// Five saves leave four filters, because "mid" in "c" is saved twice and the second replaces the
// first.
TEST(FiltersRoute, SavedAsTextAndListedByName) {
  LiveApi api;
  // The bodies cover each form of filter: absent is stored as "{}", an object as its text with
  // sorted keys, a string unchanged, and 5 as "5".
  for (const char* body : {R"({"collection": "c", "name": "zeta"})",
                           R"({"collection": "c", "name": "alpha", "filter": {"b": 2, "a": [1]}})",
                           R"({"collection": "c", "name": "mid", "filter": "{\"raw\": true}"})",
                           R"({"collection": "d", "name": "beta", "filter": 5})",
                           R"({"collection": "c", "name": "mid", "filter": "second"})"}) {
    auto r = api.Post("/api/filters", body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(LiveApi::JSON(r), json({{"ok", true}})) << body;
  }
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/filters?collection=c")), json::parse(R"({"filters": [
      {"collection": "c", "filter": "{\"a\":[1],\"b\":2}", "name": "alpha"},
      {"collection": "c", "filter": "second", "name": "mid"},
      {"collection": "c", "filter": "{}", "name": "zeta"}]})"));
  json all = LiveApi::JSON(api.Get("/api/filters"));
  ASSERT_EQ(all["filters"].size(), 4u);
  // Sorting by name ignores the collection: alpha, beta, mid, zeta puts the one filter of "d" at
  // index 1.
  EXPECT_EQ(all["filters"][1], json::parse(R"({"collection": "d", "filter": "5", "name": "beta"})"));

  struct Bad {
    const char* path;
    const char* body;
  };
  // A missing name, a collection that is not a string and a body that is not JSON all read as
  // empty strings, so they share one answer. The last case shows that deleting makes the same
  // check.
  for (const Bad& b : {Bad{"/api/filters", R"({"collection": "c"})"}, Bad{"/api/filters", R"({"collection": 1, "name": "x"})"},
                       Bad{"/api/filters", "not json"}, Bad{"/api/filters/delete", R"({"name": "x"})"}}) {
    auto r = api.Post(b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(LiveApi::JSON(r), json({{"error", "collection and name required"}})) << b.body;
  }

  EXPECT_EQ(LiveApi::JSON(api.Post("/api/filters/delete", R"({"collection": "c", "name": "mid"})")),
            json({{"ok", true}, {"deleted", 1}}));
  // Repeating the delete still succeeds, now with a count of 0.
  EXPECT_EQ(LiveApi::JSON(api.Post("/api/filters/delete", R"({"collection": "c", "name": "mid"})")),
            json({{"ok", true}, {"deleted", 0}}));
  // "alpha" and "zeta" remain; "beta" belongs to "d" and is not listed here.
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/filters?collection=c"))["filters"].size(), 2u);
}

// Follows two notebooks through their life: one saved without an id, which is given one, and one
// saved under the chosen id "nb2".
TEST(NotebooksRoute, SaveReadListDelete) {
  LiveApi api;
  json first = LiveApi::JSON(api.Post("/api/notebook", R"({"cells": [{"src": "1+1"}, {"src": "2"}]})"));
  ASSERT_EQ(first["ok"], true) << first.dump();
  const std::string id = first["id"];
  // The pattern pins the two fixed places of a version-4 UUID: a 4 opening the third group, and 8,
  // 9, a or b opening the fourth.
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
  // What the save left out is filled in on reading: the name is "untitled" and the runtime null.
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/notebook?id=" + id)),
            (json{{"notebook", {{"id", id}, {"name", "untitled"}, {"cells", {{{"src", "1+1"}}, {{"src", "2"}}}},
                                {"runtime", nullptr}}}}));

  // Cells that are not an array are accepted, and read back as an empty list.
  json second = LiveApi::JSON(api.Post("/api/notebook", R"({"id": "nb2", "name": "Plots", "runtime": "python", "cells": "x"})"));
  EXPECT_EQ(second, json({{"ok", true}, {"id", "nb2"}}));
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/notebook?id=nb2"))["notebook"],
            json::parse(R"({"id": "nb2", "name": "Plots", "cells": [], "runtime": "python"})"));
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/notebook", R"({"id": "nb2", "name": "Plots 2"})"))["ok"], true);

  json list = LiveApi::JSON(api.Get("/api/notebooks"));
  ASSERT_EQ(list["notebooks"].size(), 2u) << list.dump();
  // Rows are looked up by id, so this test does not depend on the order of the list.
  std::map<std::string, json> byID;
  for (const json& row : list["notebooks"]) byID[row["id"]] = row;
  // In the list "cells" is a count, not the cells themselves. The whole row is compared, so an
  // extra key such as "ts" would fail the test.
  EXPECT_EQ(byID["nb2"], json::parse(R"({"id": "nb2", "name": "Plots 2", "cells": 0})"))
      << "a second save replaces the first";
  EXPECT_EQ(byID[id]["cells"], 2);

  struct Case {
    std::string method, path, body;
    int status;
    json want;
  };
  // The order matters: the delete of "nb2" must come before the read that expects it gone. An
  // unknown notebook is a 200 with an error, while a delete without a string id is a 400.
  const Case cases[] = {
      {"GET", "/api/notebook?id=nope", "", 200, {{"error", "not found"}}},
      {"GET", "/api/notebook", "", 200, {{"error", "not found"}}},
      {"POST", "/api/notebook/delete", "{}", 400, {{"error", "id required"}}},
      {"POST", "/api/notebook/delete", R"({"id": 3})", 400, {{"error", "id required"}}},
      {"POST", "/api/notebook/delete", R"({"id": "nb2"})", 200, {{"ok", true}, {"deleted", 1}}},
      {"GET", "/api/notebook?id=nb2", "", 200, {{"error", "not found"}}},
  };
  for (const Case& c : cases) {
    auto r = api.Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(LiveApi::JSON(r), c.want) << c.path << " " << c.body;
  }
  // Only the notebook with the generated id is left.
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/notebooks"))["notebooks"].size(), 1u);
  EXPECT_FALSE(lake::IsFollowed(api.Repo(), "_lirso_notebooks")) << "every member is here: nothing to follow";
}

// The documents are put directly into the lake so that the test can choose "_ts". They go in as 5,
// 9, "late" and must come out as 9, 5, "late": a timestamp that is not a number sorts last but is
// still shown. The name 7 is not a string and lists as "untitled".
TEST(NotebooksRoute, ListedNewestFirstByStoredTs) {
  LiveApi api;
  ASSERT_TRUE(lake::DocPut(api.Repo(), "_lirso_notebooks", json::parse(R"([
    {"_id": "old", "_ts": 5, "name": 7, "cells": [1]},
    {"_id": "new", "_ts": 9},
    {"_id": "none", "_ts": "late"}])")));
  json list = LiveApi::JSON(api.Get("/api/notebooks"));
  EXPECT_EQ(list, json::parse(R"({"notebooks": [
    {"id": "new", "name": "untitled", "cells": 0, "ts": 9},
    {"id": "old", "name": "untitled", "cells": 1, "ts": 5},
    {"id": "none", "name": "untitled", "cells": 0, "ts": "late"}]})"));
}

// Deletes the files behind the collection to imitate a library that lacks them locally, then
// checks that listing reports this and starts following the collection.
TEST(NotebooksRoute, AListMissingMembersFollowsTheCollection) {
  LiveApi api;
  ASSERT_EQ(LiveApi::JSON(api.Post("/api/notebook", R"({"id": "n1"})"))["ok"], true);
  const auto members = lake::MembersOf(api.Repo(), "_lirso_notebooks");
  // Without this check an empty list would skip the loop below, and no file would have been
  // removed.
  ASSERT_FALSE(members.empty());
  // remove returns false when there was no file, so the assertion also proves that each member was
  // here before.
  for (const auto& m : members) ASSERT_TRUE(std::filesystem::remove(*api.Repo().BlobPath(m)));
  json list = LiveApi::JSON(api.Get("/api/notebooks"));
  // The default "" turns a missing "error" into a failed expectation instead of an exception.
  EXPECT_NE(list.value("error", "").find("needs every member local"), std::string::npos) << list.dump();
  EXPECT_EQ(list["notebooks"], json::array()) << "the page can always render";
  EXPECT_TRUE(lake::IsFollowed(api.Repo(), "_lirso_notebooks"));
  // Reading one notebook must report the missing members too, not claim that "n1" was not found.
  json one = LiveApi::JSON(api.Get("/api/notebook?id=n1"));
  EXPECT_NE(one.value("error", "").find("needs every member local"), std::string::npos) << one.dump();
}

// The last two names are other spellings of reserved collections, with a "main." prefix and a
// ".collection" suffix. They must be refused as well, and the error quotes the name as it was
// sent.
TEST(ReservedCollections, OnlyTheirOwnRoutesWriteThem) {
  LiveApi api;
  for (const char* coll : {"_lirso_filters", "_lirso_notebooks", "_kafka_offsets", "main._lirso_filters",
                           "_lirso_notebooks.collection"}) {
    json r = LiveApi::JSON(api.Post("/api/doc/put", json{{"collection", coll}, {"document", {{"a", 1}}}}.dump()));
    EXPECT_EQ(r["error"], fmt::format("\"{}\" is reserved", coll));
  }
}

// Only the marks that a reader needs are checked in the long text, so its wording can change. The
// query strings show that the fixed answers do not depend on parameters.
TEST(MigrateRoutes, FixedAnswers) {
  LiveApi api;
  json start = LiveApi::JSON(api.Post("/api/migrate/start", R"({"path": "/x.bson"})"));
  const std::string text = start["error"];
  EXPECT_NE(text.find("BSON"), std::string::npos);
  EXPECT_NE(text.find("\"lirso-ui\""), std::string::npos);
  EXPECT_NE(text.find("`lirso mcp`"), std::string::npos);
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/migrate/list?x=1")), json::parse(R"({"jobs": []})"));
  EXPECT_EQ(LiveApi::JSON(api.Get("/api/migrate/status?id=7")), json::parse(R"({"error": "no such job"})"));
}

}  // namespace
}  // namespace kestrune::ui
