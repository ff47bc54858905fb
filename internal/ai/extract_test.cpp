#include "internal/ai/extract.h"
#include "internal/ai/extract_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/ai/testing/support.h"
#include "tests/support/temp_dir.h"

namespace zelt::ai {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Reply;
using testing::ScriptedBackend;
using testing::SeenCall;
using ::testing::StartsWith;
using zelt::testkit::TempDir;

TEST(ExtractJSONObjectTest, Cases) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;  // empty: want_error
    std::string want_error;
  } cases[] = {
      {"bare", R"({"questions": []})", R"({"questions": []})", ""},
      {"fenced with prose around",
       "Here it is:\n```json\n{\"questions\": [{\"number\": \"1\"}]}\n```\nHope that helps {not this}.",
       R"({"questions": [{"number": "1"}]})", ""},
      {"brace and escaped quote inside a string", R"(x {"text": "a } b \" c {"} y)", R"({"text": "a } b \" c {"})", ""},
      {"two objects give the first", R"({"a": {"b": 1}} {"c": 2})", R"({"a": {"b": 1}})", ""},
      {"fence on one line", "```{\"a\": 1}```", R"({"a": 1})", ""},
      {"unclosed fence searches the whole reply", "```json\n{\"a\": 1}", R"({"a": 1})", ""},
      {"no brace", "I cannot see any questions.", "", "no JSON object in model output"},
      {"unterminated", R"({"questions": [)", "", "unterminated JSON object in model output"},
      {"string left open", R"({"text": "abc})", "", "unterminated JSON object in model output"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extractJSONObject(c.reply);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want_error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(BetweenFencesTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a ```json\n x \n``` b", "x"},
      {"```\nplain\n```", "plain"},
      {"```inline``` rest", "inline"},
      {"``` only one fence", ""},
      {"no fences", ""},
      {"```json\n```", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(betweenFences(c.in), c.want) << c.in;
}

TEST(NumberListTest, Cases) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""}, {{" ", ""}, ""}, {{"12"}, "12"}, {{"3", "5"}, "3 and 5"}, {{" 3", "", "5", "7 "}, "3, 5 and 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(numberList(c.in), c.want);
}

TEST(ExtractPromptTest, Parts) {
  const std::string plain = extractPrompt(false, {});
  EXPECT_EQ(plain, kExtractPrompt);
  EXPECT_THAT(plain, StartsWith("Transcribe every test question visible in the image.\n\nReturn ONLY"));
  EXPECT_THAT(plain, HasSubstr("\"number\": \"the question number as printed, or \\\"\\\" if none is visible\",\n"));
  EXPECT_THAT(plain, EndsWith("return {\"questions\": []}."));

  const std::string answers = extractPrompt(true, {" ", ""});
  EXPECT_EQ(answers, std::string(kExtractPrompt) + std::string(kAnswerRequest));
  EXPECT_THAT(answers,
              HasSubstr("cut off \xE2\x80\x94 an\nanswer to half a question is worse than none \xE2\x80\x94 and"));

  const std::string known = extractPrompt(false, {" 3", "", "5", "7 "});
  EXPECT_THAT(known, EndsWith("\n\nQuestions 3, 5 and 7 have already been transcribed in full. If one of those "
                              "appears in\nthis image, return only its \"number\" and \"complete\" fields \xE2\x80\x94 "
                              "omit \"text\" and\n\"choices\" entirely. Transcribe every other question in full, as "
                              "above."));
  EXPECT_THAT(extractPrompt(false, {"12"}), HasSubstr("Questions 12 have already"));
}

TEST(DecodeQuestionsTest, Cases) {
  struct Case {
    std::string name;
    std::string object;
    std::size_t want_count;
    std::string want_error;  // a part of it
  } cases[] = {
      {"empty list", R"({"questions": []})", 0, ""},
      {"empty object", R"({})", 0, ""},
      {"null list", R"({"questions": null})", 0, ""},
      {"unknown keys ignored", R"({"questions": [{"number": "1", "colour": "red"}], "note": 1})", 1, ""},
      {"number as a JSON number", R"({"questions": [{"number": 3}]})", 0,
       "question 1 \"number\": want a text, got a number"},
      {"select_count with a fraction", R"({"questions": [{"select_count": 1.5}]})", 0, "want a whole number"},
      {"complete as text", R"({"questions": [{}, {"complete": "yes"}]})", 0, "question 2 \"complete\": want a boolean"},
      {"choices not texts", R"({"questions": [{"choices": ["A", 2]}]})", 0, "\"choices\": want a text, got a number"},
      {"questions not a list", R"({"questions": {"number": "1"}})", 0, "\"questions\": want a list, got an object"},
      {"bad JSON", R"({"questions": [,]})", 0, "syntax error"},
      {"number past a double", R"({"questions": [{"select_count": 1e400}]})", 0, "number overflow parsing '1e400'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decodeQuestions(c.object);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), c.want_count);
    } else {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().Text(), HasSubstr(c.want_error));
    }
  }
}

TEST(DecodeQuestionsTest, Fields) {
  auto got = decodeQuestions(R"({"questions": [
    {"number": "4", "text": "Pick two: a } and \"b\"", "choices": ["A. x", "B. y"], "complete": true,
     "select_count": 2, "answer": "A and B", "frame": "elsewhere.jpg"},
    {"number": "5", "complete": false}]})");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  const auto& q = (*got)[0];
  EXPECT_EQ(q.Number, "4");
  EXPECT_EQ(q.Text, "Pick two: a } and \"b\"");
  EXPECT_EQ(q.Choices, (std::vector<std::string>{"A. x", "B. y"}));
  EXPECT_TRUE(q.Complete);
  EXPECT_EQ(q.SelectCount, 2);
  EXPECT_EQ(q.Answer, "A and B");
  EXPECT_EQ((*got)[1].Number, "5");
  EXPECT_EQ((*got)[1].Text, "");
  EXPECT_FALSE((*got)[1].Complete);
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.Join("frame_0007.jpg");
    ASSERT_TRUE(base::WriteFile(image_, "jpeg bytes"));
  }

  // A client whose backend answers every call with reply.
  std::unique_ptr<Client> ClientReplying(std::string reply) {
    backend_ = new ScriptedBackend([reply](const base::Context&, const SeenCall&) { return Reply(reply); });
    return newClient(testing::MakeConfig(0, "claude-sonnet-5", "claude-opus-5"), std::unique_ptr<backend>(backend_));
  }

  TempDir dir_;
  std::string image_;
  ScriptedBackend* backend_ = nullptr;
};

TEST_F(ExtractTest, QuestionsCarryTheFrameName) {
  auto client = ClientReplying(
      "```json\n{\"questions\": [{\"number\": \"7\", \"text\": \"Stem\", \"complete\": true, \"answer\": \"B\", "
      "\"frame\": \"other.jpg\"}, {\"number\": \"8\"}]}\n```");
  auto got = client->ExtractAndAnswer(image_);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Frame, "frame_0007.jpg");
  EXPECT_EQ((*got)[1].Frame, "frame_0007.jpg");
  EXPECT_EQ((*got)[0].Answer, "B");

  auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].prompt, extractPrompt(true, {}));
  EXPECT_EQ(calls[0].image, image_);
  EXPECT_EQ(calls[0].model, "claude-sonnet-5");
}

TEST_F(ExtractTest, KnownNumbersAbbreviateThePrompt) {
  auto client = ClientReplying(R"({"questions": [{"number": "3", "complete": true}]})");
  auto got = client->ExtractQuestions(image_, {"3", "5"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, "");
  EXPECT_TRUE((*got)[0].Complete);

  ASSERT_TRUE(client->ExtractQuestions(image_, {}));
  const auto calls = backend_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].prompt, extractPrompt(false, {"3", "5"}));
  EXPECT_THAT(calls[0].prompt, Not(HasSubstr("Additionally")));
  EXPECT_EQ(calls[1].prompt, kExtractPrompt);
}

TEST_F(ExtractTest, UnreadableReplies) {
  const std::string long_prose(450, 'x');
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  } cases[] = {
      {"no object", "  Sorry, no questions here.  ",
       "no JSON object in model output\nModel output: Sorry, no questions here."},
      {"no object, long", long_prose, "no JSON object in model output\nModel output: " + std::string(400, 'x') + "..."},
      {"wrong type", R"(Here: {"questions": [{"number": 3}]} done)",
       "unreadable extraction JSON: question 1 \"number\": want a text, got a number\nPayload: "
       R"({"questions": [{"number": 3}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = ClientReplying(c.reply);
    auto got = client->ExtractQuestions(image_, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST_F(ExtractTest, CutOnACharacterBoundary) {
  // 399 ASCII bytes and then a two-byte letter: the cut must not split it.
  auto client = ClientReplying(std::string(399, 'a') + "\xC3\xA9" + "tail");
  auto got = client->ExtractQuestions(image_, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "no JSON object in model output\nModel output: " + std::string(399, 'a') + "...");
}

TEST_F(ExtractTest, MissingImageNeverCallsTheModel) {
  auto client = ClientReplying("{}");
  auto got = client->ExtractQuestions(dir_.Join("missing.jpg"), {});
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Text(), StartsWith("image not readable: stat "));
  EXPECT_TRUE(backend_->Calls().empty());
}

}  // namespace
}  // namespace zelt::ai
