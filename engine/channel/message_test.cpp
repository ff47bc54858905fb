#include "engine/channel/message.h"

#include <gtest/gtest.h>

#include "base/gojson.h"

namespace kestrune::channel {
namespace {

// The batch text is written without a JSON value in between; it must read
// exactly as the general JSON writer would write the same records.
TEST(MessagesJSONTest, ReadsAsTheGeneralWriterWrites) {
  const Message bare{.ID = "m1", .Channel = "inbox", .From = "a", .To = "b", .Body = {{"text", "<hi> & bye"}}, .TS = 5,
                     .Seq = 1};
  Message withData = bare;
  withData.Thread = "t";
  withData.Attachments = {
      {.Name = "frame.jpg", .Type = "image/jpeg", .Size = 3, .SHA256 = std::string(64, 'a'), .Data = "/+9AAA=="},
      {.Name = "", .Type = "", .Size = 0, .SHA256 = std::string(64, 'b'), .Data = "", .Path = "/s/f\"<>.txt"},
  };
  Message oddData = bare;
  oddData.RSeq = 7;
  oddData.Attachments = {{.Name = "x", .Size = 1, .SHA256 = "", .Data = "not\n<base64>\xc3\xa9"}};
  const struct {
    const char* name;
    std::vector<Message> msgs;
  } cases[] = {
      {"none", {}},
      {"no attachments", {bare}},
      {"data and a path", {withData}},
      {"data that needs escaping", {oddData}},
      {"a batch", {bare, withData, oddData}},
  };
  for (const auto& c : cases) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& m : c.msgs) arr.push_back(m);
    EXPECT_EQ(messagesJSON(c.msgs), base::GoJSON(arr).value()) << c.name;
  }
}

// Long strings are lifted out of the text before parsing and put back after;
// whatever the text, the result, or the failure, is json::parse's.
TEST(ParseBatchTest, ReadsAsJSONParseReads) {
  const std::string big(5000, 'Q');
  const std::string b64 = std::string(6000, 'A') + "+/9==";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"no long strings", R"([{"_id":"m","body":{"text":"hi"}}])"},
      {"base64 data among empty and short strings",
       R"([{"a":"","attachments":[{"name":"x","data":")" + b64 + R"("},{"data":")" + big + R"("}],"z":""}, ""])"},
      {"a long key stays a key", R"({")" + big + R"(" : ")" + big + R"("})"},
      {"a colon inside a later string", R"([")" + big + R"(", ":"])"},
      {"escapes and non-ASCII in long strings",
       R"(["\")" + big + R"(\u00e9", ")" + big + "\xc3\xa9" + R"(", ")" + big + R"("])"},
      {"whitespace around a long value", "[ \n\"" + big + "\"\t,\r\"" + big + "\" ]"},
      {"a lone long string", "\"" + big + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(parseBatch(c.text), nlohmann::json::parse(c.text)) << c.name;
}

TEST(ParseBatchTest, FailsAsJSONParseFails) {
  const std::string big(5000, 'Q');
  const std::string texts[] = {
      "[\"" + big + "\"",           // unterminated array
      "[\"" + big,                  // unterminated string
      "[\"" + big + "\" \"x\"]",  // missing comma
      "[\"" + big + "\x01\"]",     // control character
      "[\"" + big + "\xff\"]",     // not UTF-8
      "{\"" + big + "\"}",          // a key without a value
  };
  for (const auto& text : texts) {
    std::string want;
    try {
      auto j = nlohmann::json::parse(text);
      ADD_FAILURE() << j.dump();
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    ASSERT_FALSE(want.empty());
    try {
      auto j = parseBatch(text);
      ADD_FAILURE() << want << j.dump();
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
}

}  // namespace
}  // namespace kestrune::channel
