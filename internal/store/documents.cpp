#include "internal/store/documents_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/utf8.h"
#include "internal/question/text.h"

namespace zelt::store {

namespace {

using nlohmann::json;

constexpr std::size_t kPreviewBytes = 90;
constexpr std::size_t kPreviewMinCut = 46;

bool IsZero(base::Time t) { return t == base::Time{}; }

std::string TimeText(base::Time t) { return IsZero(t) ? std::string() : base::FormatRFC3339Nano(t); }

std::string DocString(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> DocStrings(const json& doc, const char* key) {
  std::vector<std::string> out;
  if (auto it = doc.find(key); it != doc.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

double DocFloat(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_number() ? it->get<double>() : 0;
}

// A number with its fraction dropped, held to the 64-bit range.
std::int64_t DocInt(const json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(it->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  double f = std::trunc(it->get<double>());
  if (f >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (f <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(f);
}

bool DocBool(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

base::Time DocTime(const json& doc, const char* key) {
  std::string s = DocString(doc, key);
  if (s.empty()) return {};
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::Time{};
}

std::optional<std::int64_t> QuestionNumber(std::string_view number) {
  return question::text::Atoi(question::text::TrimSpace(number));
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return out;
}

// Whether next should stand for its test instead of current: the lowest
// question number, else the earliest answer.
bool Represents(const Record& next, const Record& current) {
  auto n = QuestionNumber(next.Number);
  auto c = QuestionNumber(current.Number);
  if (n && c) return *n < *c;
  if (n) return true;
  if (c) return false;
  return next.At < current.At;
}

}  // namespace

double Timing::Concurrency() const {
  if (AnalysisMS == 0) return 0;
  return static_cast<double>(ReadWorkMS + AnswerWorkMS) / static_cast<double>(AnalysisMS);
}

json AnswerDocument(const Record& r) {
  json doc{{"_id", r.ID.empty() ? DeriveID(r.ScanID, r.Number, r.Frame, r.Question) : r.ID},
           {"question", r.Question},
           {"answer", r.Answer},
           {"source", r.Source},
           {"at", base::FormatRFC3339Nano(IsZero(r.At) ? std::chrono::system_clock::now() : r.At)}};
  if (!r.ScanID.empty()) doc["scan_id"] = r.ScanID;
  if (!r.Number.empty()) doc["number"] = r.Number;
  if (!r.Choices.empty()) doc["choices"] = r.Choices;
  if (!r.Raw.empty()) doc["raw"] = r.Raw;
  if (!r.Frame.empty()) doc["frame"] = r.Frame;
  if (r.Sightings > 0) doc["sightings"] = r.Sightings;
  if (!r.Model.empty()) doc["model"] = r.Model;
  if (r.ReadMS > 0) doc["read_ms"] = r.ReadMS;
  if (r.AnswerMS > 0) doc["answer_ms"] = r.AnswerMS;
  if (r.Inline) doc["inline_answer"] = true;
  return doc;
}

Record RecordFromDoc(const json& doc) {
  Record r;
  if (!doc.is_object()) return r;
  r.ID = DocString(doc, "_id");
  r.ScanID = DocString(doc, "scan_id");
  r.Number = DocString(doc, "number");
  r.Question = DocString(doc, "question");
  r.Choices = DocStrings(doc, "choices");
  r.Answer = DocString(doc, "answer");
  r.Raw = DocString(doc, "raw");
  r.Frame = DocString(doc, "frame");
  r.Sightings = DocInt(doc, "sightings");
  r.Source = DocString(doc, "source");
  r.Model = DocString(doc, "model");
  r.At = DocTime(doc, "at");
  r.ReadMS = DocInt(doc, "read_ms");
  r.AnswerMS = DocInt(doc, "answer_ms");
  r.Inline = DocBool(doc, "inline_answer");
  return r;
}

json TimingDocument(const Timing& t) {
  json doc{{"_id", t.ScanID},
           {"scan_id", t.ScanID},
           {"started_at", TimeText(t.StartedAt)},
           {"finished_at", TimeText(t.FinishedAt)},
           {"selection_ms", t.SelectionMS},
           {"analysis_ms", t.AnalysisMS},
           {"total_ms", t.TotalMS},
           {"read_work_ms", t.ReadWorkMS},
           {"answer_work_ms", t.AnswerWorkMS},
           {"frames_in_recording", t.FramesInRecording},
           {"frames_sampled", t.FramesSampled},
           {"frames_kept", t.FramesKept},
           {"sightings", t.Sightings},
           {"questions_found", t.QuestionsFound},
           {"questions_complete", t.QuestionsComplete},
           {"questions_partial", t.QuestionsPartial}};
  if (t.RecordedMS > 0) doc["recorded_ms"] = t.RecordedMS;
  if (!IsZero(t.FramesReadyAt)) doc["frames_ready_at"] = TimeText(t.FramesReadyAt);
  if (!IsZero(t.FirstAnswerAt)) {
    doc["first_answer_at"] = TimeText(t.FirstAnswerAt);
    doc["first_answer_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.FirstAnswerAt - t.StartedAt).count();
  }
  if (!t.ExtractModel.empty()) doc["extract_model"] = t.ExtractModel;
  if (!t.AnswerModel.empty()) doc["answer_model"] = t.AnswerModel;
  if (!t.Source.empty()) doc["source"] = t.Source;
  if (t.Streamed) doc["streamed"] = true;
  if (t.Calls > 0) doc["calls"] = t.Calls;
  if (t.InputTokens > 0 || t.OutputTokens > 0) {
    doc["input_tokens"] = t.InputTokens;
    doc["output_tokens"] = t.OutputTokens;
    doc["total_tokens"] = t.InputTokens + t.OutputTokens;
  }
  if (t.CostUSD > 0) doc["cost_usd"] = t.CostUSD;
  return doc;
}

Timing TimingFromDoc(const json& doc) {
  Timing t;
  if (!doc.is_object()) return t;
  t.ScanID = DocString(doc, "scan_id");
  t.StartedAt = DocTime(doc, "started_at");
  t.FramesReadyAt = DocTime(doc, "frames_ready_at");
  t.FirstAnswerAt = DocTime(doc, "first_answer_at");
  t.FinishedAt = DocTime(doc, "finished_at");
  t.RecordedMS = DocInt(doc, "recorded_ms");
  t.SelectionMS = DocInt(doc, "selection_ms");
  t.AnalysisMS = DocInt(doc, "analysis_ms");
  t.TotalMS = DocInt(doc, "total_ms");
  t.ReadWorkMS = DocInt(doc, "read_work_ms");
  t.AnswerWorkMS = DocInt(doc, "answer_work_ms");
  t.FramesInRecording = DocInt(doc, "frames_in_recording");
  t.FramesSampled = DocInt(doc, "frames_sampled");
  t.FramesKept = DocInt(doc, "frames_kept");
  t.Sightings = DocInt(doc, "sightings");
  t.QuestionsFound = DocInt(doc, "questions_found");
  t.QuestionsComplete = DocInt(doc, "questions_complete");
  t.QuestionsPartial = DocInt(doc, "questions_partial");
  t.ExtractModel = DocString(doc, "extract_model");
  t.AnswerModel = DocString(doc, "answer_model");
  t.Source = DocString(doc, "source");
  t.Calls = DocInt(doc, "calls");
  t.InputTokens = DocInt(doc, "input_tokens");
  t.OutputTokens = DocInt(doc, "output_tokens");
  t.CostUSD = DocFloat(doc, "cost_usd");
  t.Streamed = DocBool(doc, "streamed");
  return t;
}

void SortByNumber(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    auto x = QuestionNumber(a.Number);
    auto y = QuestionNumber(b.Number);
    return x && (!y || *x < *y);
  });
}

void SortByTimeDesc(std::vector<Record>& records) {
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.At > b.At; });
}

void SortTimingsDesc(std::vector<Timing>& timings) {
  std::stable_sort(timings.begin(), timings.end(),
                   [](const Timing& a, const Timing& b) { return a.StartedAt > b.StartedAt; });
}

std::vector<Summary> Summarize(const std::vector<Record>& records) {
  struct Group {
    Summary sum;
    const Record* rep;
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& r : records) {
    std::string id = r.ScanID.empty() ? std::string(kCaptures) : r.ScanID;
    auto [it, fresh] = index.try_emplace(id, groups.size());
    if (fresh) {
      Summary s;
      s.ScanID = id;
      s.Captures = r.ScanID.empty();
      s.First = r.At;
      s.Last = r.At;
      groups.push_back({std::move(s), &r});
    }
    Group& g = groups[it->second];
    ++g.sum.Questions;
    if (!IsZero(r.At)) {
      if (IsZero(g.sum.First) || r.At < g.sum.First) g.sum.First = r.At;
      if (r.At > g.sum.Last) g.sum.Last = r.At;
    }
    if (!r.Source.empty() && std::find(g.sum.Sources.begin(), g.sum.Sources.end(), r.Source) == g.sum.Sources.end()) {
      g.sum.Sources.push_back(r.Source);
    }
    if (!fresh && Represents(r, *g.rep)) g.rep = &r;
  }
  std::vector<Summary> out;
  for (auto& g : groups) {
    std::sort(g.sum.Sources.begin(), g.sum.Sources.end());
    g.sum.Preview = Preview(g.rep->Question);
    out.push_back(std::move(g.sum));
  }
  std::stable_sort(out.begin(), out.end(), [](const Summary& a, const Summary& b) {
    if (a.Last != b.Last) return a.Last > b.Last;
    return !a.Captures && b.Captures;
  });
  return out;
}

std::string Preview(std::string_view question) {
  std::string s = CollapseSpace(question);
  if (s.size() <= kPreviewBytes) return s;
  std::size_t space = s.rfind(' ', kPreviewBytes - 1);
  std::string_view cut = space != std::string::npos && space >= kPreviewMinCut
                             ? std::string_view(s).substr(0, space)
                             // Never cut inside a character: the preview goes out as JSON.
                             : base::TruncateBytes(s, kPreviewBytes);
  return std::string(cut) + "…";
}

}  // namespace zelt::store
