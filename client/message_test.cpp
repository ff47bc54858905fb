#include "client/message.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

TEST(MessageTest, TextReadsTheBody) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"text": "hi", "usage": {}})", "hi"},
      {R"("plain reply")", "plain reply"},
      {R"(5)", ""},
      {R"({"text": 5})", ""},
      {R"({"usage": {}})", ""},
      {R"(null)", ""},
  };
  for (const auto& c : cases) {
    Message m;
    m.Body = nlohmann::json::parse(c.body);
    EXPECT_EQ(m.Text(), c.want) << c.body;
  }
}

TEST(MessageTest, AttachBytesEncodesStandardBase64) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\xfe\x00\x3e", 4), "//4APg=="},
  };
  for (const auto& c : cases) {
    Attachment a = AttachBytes("frame.png", "image/png", c.data);
    EXPECT_EQ(a.Data, c.want);
    EXPECT_EQ(a.Name, "frame.png");
    EXPECT_EQ(a.Type, "image/png");
    EXPECT_EQ(a.Size, 0);
    EXPECT_EQ(a.SHA256, "");
  }
}

TEST(MessageTest, AttachmentLeavesEmptyFieldsOut) {
  EXPECT_EQ(nlohmann::json(Attachment{}).dump(), "{}");
  Attachment a;
  a.Name = "a.jpg";
  a.Type = "image/jpeg";
  a.Data = "Zg==";
  EXPECT_EQ(nlohmann::json(a), nlohmann::json::parse(R"({"name": "a.jpg", "type": "image/jpeg", "data": "Zg=="})"));
}

TEST(MessageTest, ReadsTheRouteFormLeniently) {
  auto m = nlohmann::json::parse(R"({
    "_id": "m1", "channel": "corvale", "from": "aa", "from_name": "agent", "to": "bb",
    "thread": 7, "in_reply_to": "p1", "body": {"text": "B"}, "ts": 1700000000123, "rseq": 4.9,
    "attachments": [{"name": "x.png", "size": 3, "sha256": "cc"}, "junk"]
  })")
               .get<Message>();
  EXPECT_EQ(m.ID, "m1");
  EXPECT_EQ(m.From, "aa");
  EXPECT_EQ(m.FromName, "agent");
  EXPECT_EQ(m.Thread, "");  // not a text
  EXPECT_EQ(m.InReplyTo, "p1");
  EXPECT_EQ(m.Text(), "B");
  EXPECT_EQ(m.TS, 1700000000123);
  EXPECT_EQ(m.RSeq, 4);
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments[0].Size, 3);
  EXPECT_EQ(m.Attachments[0].SHA256, "cc");
}

}  // namespace
}  // namespace kestrune::client
