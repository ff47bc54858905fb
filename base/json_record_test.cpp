/*
 * Pins the exact bytes that RecordWriter, RecordValue and ReplyJSON produce together. Two sample
 * records bring their own to_json functions, which RecordValue reaches through nlohmann's
 * conversion because no earlier branch of it fits them. Each test builds a value, passes it to
 * ReplyJSON and compares the whole text, so key order, null against empty, and escaping are
 * checked at once.
 */
#include "base/json_record.h"

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

// The node API's record of one background job.
struct Job {
  std::string Status;
  // The defaults let a case name only the members it sets. Designated initializers must follow the
  // order of declaration, so moving a member here can stop the cases below from compiling.
  std::int64_t Done = 0;
  std::int64_t Total = 0;
  std::optional<std::string> Error = std::nullopt;
  std::int64_t StartedAt = 0;
  std::string Note = "";
  std::string Code = "";
  bool Cancel = false;
  bool Cancellable = false;
};

// Found by argument-dependent lookup when RecordValue falls through to its last branch, so it has
// to stay in Job's namespace. The order of the calls is the order of the bytes; note, code, cancel
// and cancellable vanish at "" or false, while the others are written even at zero.
void to_json(nlohmann::ordered_json& j, const Job& job) {
  j = RecordWriter()
          .Field("status", job.Status)
          .Field("done", job.Done)
          .Field("total", job.Total)
          .Field("error", job.Error)
          .Field("startedAt", job.StartedAt)
          .OmitEmpty("note", job.Note)
          .OmitEmpty("code", job.Code)
          .OmitEmpty("cancel", job.Cancel)
          .OmitEmpty("cancellable", job.Cancellable)
          .Done();
}

TEST(RecordWriter, JobRecordBytes) {
  struct Case {
    Job job;
    std::string want;
  } cases[] = {
      {{.Status = "running", .Done = 3, .Total = 10, .StartedAt = 1700000000123},
       R"({"status":"running","done":3,"total":10,"error":null,"startedAt":1700000000123})"},
      {{.Status = "error", .Error = "fetch <ab>: peer & co refused", .StartedAt = 5},
       R"({"status":"error","done":0,"total":0,"error":"fetch \u003cab\u003e: peer \u0026 co refused","startedAt":5})"},
      // An error that was set to the empty text is still written: only a job
      // without one has null.
      {{.Status = "done", .Error = "", .StartedAt = 1},
       R"({"status":"done","done":0,"total":0,"error":"","startedAt":1})"},
      {{.Status = "running",
        .Done = 1,
        .Total = 2,
        .StartedAt = 9,
        .Note = "scanned 1 of 2\u2028",
        .Code = "http://127.0.0.1:7000",
        .Cancel = true,
        .Cancellable = true},
       R"({"status":"running","done":1,"total":2,"error":null,"startedAt":9,)"
       R"("note":"scanned 1 of 2\u2028","code":"http://127.0.0.1:7000","cancel":true,"cancellable":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyJSON(RecordValue(c.job)), c.want);
  }
}

// The insertion order store, join, ab12 does not survive: the std::map yields ab12, join, store,
// and RecordValue appends in that order. Each element still goes through to_json, so omitted
// fields are missing inside the map as well.
TEST(RecordWriter, JobTableIsAMapInKeyOrder) {
  std::map<std::string, Job> jobs;
  jobs["store:scan:/r:t"] = {.Status = "running", .StartedAt = 2, .Cancellable = true};
  jobs["join"] = {.Status = "done", .StartedAt = 1, .Code = "ok"};
  jobs["ab12"] = {.Status = "done", .StartedAt = 3};
  EXPECT_EQ(ReplyJSON(RecordValue(jobs)),
            R"({"ab12":{"status":"done","done":0,"total":0,"error":null,"startedAt":3},)"
            R"("join":{"status":"done","done":0,"total":0,"error":null,"startedAt":1,"code":"ok"},)"
            R"("store:scan:/r:t":{"status":"running","done":0,"total":0,"error":null,"startedAt":2,"cancellable":true}})");
}

struct Member {
  std::string Name;
  std::optional<std::vector<std::string>> Tags;
};

// OmitEmpty treats a list never made and one built empty alike, so tags appears only when it has
// at least one entry.
void to_json(nlohmann::ordered_json& j, const Member& m) {
  j = RecordWriter().Field("name", m.Name).OmitEmpty("tags", m.Tags).Done();
}

TEST(RecordWriter, FieldForms) {
  using Strings = std::vector<std::string>;
  using Counts = std::map<std::string, int>;
  struct Case {
    const char* name;
    // Holds the finished object: the writers run while the table is built, and the loop only turns
    // the results into bytes.
    nlohmann::ordered_json got;
    std::string want;
  } cases[] = {
      {"a list never made is null, one built empty is []",
       RecordWriter().Field("a", std::optional<Strings>()).Field("b", std::optional<Strings>(Strings{})).Field("c", Strings{}).Done(),
       R"({"a":null,"b":[],"c":[]})"},
      {"a map never made is null, one built empty is {}",
       RecordWriter().Field("a", std::optional<Counts>()).Field("b", std::optional<Counts>(Counts{})).Done(),
       R"({"a":null,"b":{}})"},
      {"left out when empty: every empty form",
       RecordWriter()
           .OmitEmpty("s", std::string())
           .OmitEmpty("lit", "")
           .OmitEmpty("i", 0)
           .OmitEmpty("u", std::uint64_t{0})
           .OmitEmpty("f", 0.0)
           .OmitEmpty("b", false)
           .OmitEmpty("never", std::optional<Strings>())
           .OmitEmpty("none", std::optional<Strings>(Strings{}))
           .OmitEmpty("list", Strings{})
           .OmitEmpty("map", Counts{})
           .OmitEmpty("unset", std::optional<int>())
           .OmitEmpty("null", nlohmann::json())
           .OmitEmpty("jsonEmpty", nlohmann::json::object())
           .Done(),
       "{}"},
      {"left out when empty keeps what is not",
       RecordWriter()
           .OmitEmpty("s", std::string(" "))
           .OmitEmpty("i", -1)
           .OmitEmpty("f", 0.5)
           .OmitEmpty("b", true)
           .OmitEmpty("list", Strings{""})
           .OmitEmpty("map", Counts{{"", 0}})
           .Done(),
       R"({"s":" ","i":-1,"f":0.5,"b":true,"list":[""],"map":{"":0}})"},
      {"a set optional of a scalar counts even when it holds zero",
       RecordWriter().OmitEmpty("expireAfterSeconds", std::optional<int>(0)).OmitEmpty("s", std::optional<std::string>("")).Done(),
       R"({"expireAfterSeconds":0,"s":""})"},
      {"a nested record is never empty, and its own fields follow their marks",
       RecordWriter().OmitEmpty("m", Member{}).Field("ms", std::vector<Member>{{"x", Strings{"t"}}, {"y", std::nullopt}}).Done(),
       R"({"m":{"name":""},"ms":[{"name":"x","tags":["t"]},{"name":"y"}]})"},
      {"map keys in byte order, upper case and multi-byte included",
       RecordWriter().Field("m", std::map<std::string, int>{{"b", 1}, {"é", 2}, {"B", 3}, {"a", 4}, {"~", 5}}).Done(),
       R"({"m":{"B":3,"a":4,"b":1,"~":5,"é":2}})"},
      {"an nlohmann object built as a map keeps its sorted keys; an ordered one its order",
       RecordWriter()
           .Field("map", nlohmann::json{{"z", 1}, {"a", nlohmann::json{{"y", 1}, {"b", 2}}}})
           .Field("ordered", nlohmann::ordered_json{{"z", 1}, {"a", 2}})
           .Done(),
       R"({"map":{"a":{"b":2,"y":1},"z":1},"ordered":{"z":1,"a":2}})"},
      {"numbers and strings as the Go writer writes them",
       RecordWriter()
           .Field("f", 1e21)
           .Field("g", 3.0)
           .Field("h", 1e-7)
           .Field("big", std::numeric_limits<std::uint64_t>::max())
           .Field("bad", std::string("a\xff<"))
           .Done(),
       R"({"f":1e+21,"g":3,"h":1e-7,"big":18446744073709551615,"bad":"a\ufffd\u003c"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplyJSON(c.got), c.want) << c.name;
  }
}

// JSON has no form for NaN or infinity, so one such number costs the whole reply: the good field
// "ok" is lost with it. The last check covers the overload for map-backed values, where keys given
// as b, a come out as a, b.
TEST(ReplyJSON, AValueThatCannotBeWrittenGivesAnEmptyBody) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(ReplyJSON(RecordWriter().Field("ok", 1).Field("x", nan).Done()), "");
  EXPECT_EQ(ReplyJSON(nlohmann::json{{"x", std::numeric_limits<double>::infinity()}}), "");
  EXPECT_EQ(ReplyJSON(nlohmann::json{{"b", 1}, {"a", "<"}}), R"({"a":"\u003c","b":1})");
}

}  // namespace
}  // namespace base
