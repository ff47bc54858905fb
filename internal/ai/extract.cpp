/*
 * Turns a screenshot into a list of questions by asking the model for JSON and reading its reply
 * strictly. Client::extract resolves the image, builds the prompt and calls run; extractJSONObject
 * then cuts the object out of whatever surrounds it, and decodeQuestions checks the types and
 * fills the questions. A failure at either of the last two steps quotes a shortened piece of the
 * model's text, so the message shows what could not be read.
 */
#include "internal/ai/extract_internal.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/os_file.h"
#include "base/utf8.h"
#include "internal/ai/ai.h"
#include "internal/ai/extract.h"
#include "internal/ai/image_internal.h"
#include "internal/question/text.h"

namespace zelt::ai {

namespace {

using nlohmann::json;
using question::text::TrimSpace;

// Counted in bytes, not characters, and without the "..." that follows a cut.
constexpr std::size_t kShownBytes = 400;

// The text trimmed and, past kShownBytes, cut on a character boundary and
// marked with "...", so a message stays valid UTF-8 wherever it is shown.
std::string truncate(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() <= kShownBytes) return std::string(s);
  return std::string(base::TruncateBytes(s, kShownBytes)) + "...";
}

// Names a JSON type in words for error messages. The default case is null here, because parsing
// JSON text yields no other remaining type.
std::string_view TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "a list";
    case json::value_t::string:
      return "a text";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "null";
  }
}

base::Error WrongType(std::string_view where, std::string_view want, const json& got) {
  return base::Error(fmt::format("{}: want {}, got {}", where, want, TypeName(got)));
}

// A JSON null leaves a field at its zero value, as a missing key does.
base::Result<void> ReadText(const json& v, std::string_view where, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return std::unexpected(WrongType(where, "a text", v));
  out = v.get<std::string>();
  return base::Ok();
}

// Fills q from one entry of the list and stops at the first wrong type. The index counts from 0
// but messages count from 1, so a numeric "number" in the second entry reads: question 2 "number":
// want a text, got a number. A null entry leaves q as it was, and unknown keys are ignored.
base::Result<void> ReadQuestion(const json& v, std::size_t index, question::Question& q) {
  const std::string at = fmt::format("question {}", index + 1);
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return std::unexpected(WrongType(at, "an object", v));
  for (const auto& [key, value] : v.items()) {
    // Named apart: clang 15 cannot capture a structured binding.
    const auto where = [&at, &name = key] { return fmt::format("{} \"{}\"", at, name); };
    base::Result<void> ok;
    if (key == "number") {
      ok = ReadText(value, where(), q.Number);
    } else if (key == "text") {
      ok = ReadText(value, where(), q.Text);
    } else if (key == "frame") {
      ok = ReadText(value, where(), q.Frame);
    } else if (key == "answer") {
      ok = ReadText(value, where(), q.Answer);
    } else if (key == "complete") {
      if (value.is_boolean()) {
        q.Complete = value.get<bool>();
      } else if (!value.is_null()) {
        ok = std::unexpected(WrongType(where(), "a boolean", value));
      }
    } else if (key == "select_count") {
      // The unsigned test must come first: nlohmann stores non-negative integers as unsigned, and
      // is_number_integer is true for those too. A value with a decimal point, such as 2.0, is a
      // float and is refused.
      if (value.is_number_unsigned()) {
        // Without this check 9223372036854775808, one past the signed maximum, would turn negative
        // in the cast.
        if (value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
          ok = std::unexpected(WrongType(where(), "a whole number", value));
        } else {
          q.SelectCount = static_cast<std::int64_t>(value.get<std::uint64_t>());
        }
      } else if (value.is_number_integer()) {
        q.SelectCount = value.get<std::int64_t>();
      } else if (!value.is_null()) {
        ok = std::unexpected(WrongType(where(), "a whole number", value));
      }
    } else if (key == "choices" && !value.is_null()) {
      if (!value.is_array()) return std::unexpected(WrongType(where(), "a list of texts", value));
      q.Choices.clear();
      for (const auto& c : value) {
        // A null in the list becomes an empty choice instead of being skipped, so the choices
        // after it keep their positions.
        std::string choice;
        if (auto r = ReadText(c, where(), choice); !r) return r;
        q.Choices.push_back(std::move(choice));
      }
    }
    if (!ok) return ok;
  }
  return base::Ok();
}

// nlohmann's messages start with a bracketed id that says nothing to a person.
std::string ParseMessage(const json::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with('[')) {
    if (auto close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

}  // namespace

// Returns the trimmed text between the first two fences, or an empty string when either is missing
// or nothing lies between them.
std::string betweenFences(std::string_view s) {
  constexpr std::string_view kFence = "```";
  const auto open = s.find(kFence);
  if (open == std::string_view::npos) return "";
  std::string_view rest = s.substr(open + kFence.size());
  // Drops the rest of the opening line, such as the "json" after the fence. If that line also
  // holds the closing fence, the content sits on it and must be kept, as in ```{"a":1}```.
  if (const auto nl = rest.find('\n');
      nl != std::string_view::npos && rest.substr(0, nl).find(kFence) == std::string_view::npos) {
    rest.remove_prefix(nl + 1);
  }
  const auto close = rest.find(kFence);
  if (close == std::string_view::npos) return "";
  return std::string(TrimSpace(rest.substr(0, close)));
}

// Finds the first complete object by counting braces and skipping strings, so prose around it does
// no harm: from `Sure: {"a":"}"} done` it returns `{"a":"}"}`. The result is balanced but not yet
// known to be valid JSON; decodeQuestions finds that out.
base::Result<std::string> extractJSONObject(std::string_view reply) {
  reply = TrimSpace(reply);
  const std::string fenced = betweenFences(reply);
  // Falls back to the whole reply when there is no usable fenced block. The view may point into
  // `fenced`, which must therefore live until the function returns.
  const std::string_view s = fenced.empty() ? reply : std::string_view(fenced);
  const auto open = s.find('{');
  if (open == std::string_view::npos) return base::Errorf("no JSON object in model output");
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = open; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string. If the reply is cut off
        // right after a backslash, the loop ends and the object is reported as unterminated.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      // The scan starts on a '{', so the depth is at least 1 whenever a '}' is reached and cannot
      // go below zero.
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return std::string(s.substr(open, i - open + 1));
    }
  }
  return base::Errorf("unterminated JSON object in model output");
}

// Joins the numbers for use in a sentence and leaves out blank ones: "1", " ", "2", "3" becomes
// "1, 2 and 3".
std::string numberList(const std::vector<std::string>& numbers) {
  std::vector<std::string_view> kept;
  for (const auto& n : numbers) {
    if (auto t = TrimSpace(n); !t.empty()) kept.push_back(t);
  }
  if (kept.empty()) return "";
  std::string out(kept.front());
  for (std::size_t i = 1; i < kept.size(); ++i) {
    out += i + 1 == kept.size() ? " and " : ", ";
    out += kept[i];
  }
  return out;
}

std::string extractPrompt(bool with_answers, const std::vector<std::string>& known) {
  std::string prompt(kExtractPrompt);
  if (with_answers) prompt += kAnswerRequest;
  // With no known numbers, or just blank ones, the note is left out rather than sent with an empty
  // list.
  if (const std::string list = numberList(known); !list.empty()) {
    prompt += fmt::format(fmt::runtime(kKnownNote), list);
  }
  return prompt;
}

// A reply without "questions", or with null there, is a valid empty result and not an error. One
// malformed entry fails the whole list, so the caller never gets part of it. A null entry is kept
// as a blank question.
base::Result<std::vector<question::Question>> decodeQuestions(std::string_view object) {
  json doc;
  try {
    doc = json::parse(object);
  } catch (const json::exception& e) {  // a number past a double's range is out_of_range, not parse_error
    return std::unexpected(base::Error(ParseMessage(e)));
  }
  if (!doc.is_object()) return std::unexpected(WrongType("the reply", "an object", doc));
  std::vector<question::Question> out;
  const auto it = doc.find("questions");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(WrongType("\"questions\"", "a list", *it));
  for (std::size_t i = 0; i < it->size(); ++i) {
    question::Question q;
    if (auto r = ReadQuestion((*it)[i], i, q); !r) return std::unexpected(r.error());
    out.push_back(std::move(q));
  }
  return out;
}

base::Result<std::vector<question::Question>> Client::ExtractQuestions(std::string_view image_path,
                                                                       const std::vector<std::string>& known) {
  return extract(image_path, false, known);
}

base::Result<std::vector<question::Question>> Client::ExtractAndAnswer(std::string_view image_path) {
  return extract(image_path, true, {});
}

base::Result<std::vector<question::Question>> Client::extract(std::string_view image_path, bool with_answers,
                                                              const std::vector<std::string>& known) {
  // Comes before the call to the model, so a missing image costs nothing.
  auto abs = resolveImage(image_path);
  if (!abs) return std::unexpected(abs.error());
  auto reply = run(extractPrompt(with_answers, known), *abs, cfg_.ExtractModel);
  if (!reply) return std::unexpected(reply.error());

  auto object = extractJSONObject(*reply);
  if (!object) {
    return std::unexpected(base::Error(fmt::format("{}\nModel output: {}", object.error().Text(), truncate(*reply))));
  }
  auto questions = decodeQuestions(*object);
  if (!questions) {
    return std::unexpected(base::Error(
        fmt::format("unreadable extraction JSON: {}\nPayload: {}", questions.error().Text(), truncate(*object))));
  }
  // Replaces whatever frame the model wrote with the image's real file name, without its folder:
  // /frames/s1/f.jpg gives f.jpg.
  const std::string frame = base::Utf8Path(base::FsPath(*abs).filename());
  for (auto& q : *questions) q.Frame = frame;
  return std::move(*questions);
}

}  // namespace zelt::ai
