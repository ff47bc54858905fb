#include "internal/store/documents_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "base/lenient_json.h"
#include "base/utf8.h"
#include "internal/question/text.h"

namespace zelt::store {

namespace {

using nlohmann::json;
namespace lenient = base::lenient;

constexpr std::size_t kPreviewBytes = 90;
constexpr std::size_t kPreviewMinCut = 46;

bool IsZero(base::Time t) { return t == base::Time{}; }

std::string TimeText(base::Time t) { return IsZero(t) ? std::string() : base::FormatRFC3339Nano(t); }

base::Time DocTime(const json& doc, const char* key) {
  std::string s = lenient::Str(doc, key);
  if (s.empty()) return {};
  auto t = base::ParseRFC3339(s);
  return t ? *t : base::Time{};
}

std::optional<std::int64_t> QuestionNumber(std::string_view number) {
  return question::text::Atoi(question::text::TrimSpace(number));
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
  r.ID = lenient::Str(doc, "_id");
  r.ScanID = lenient::Str(doc, "scan_id");
  r.Number = lenient::Str(doc, "number");
  r.Question = lenient::Str(doc, "question");
  r.Choices = lenient::Strs(doc, "choices");
  r.Answer = lenient::Str(doc, "answer");
  r.Raw = lenient::Str(doc, "raw");
  r.Frame = lenient::Str(doc, "frame");
  r.Sightings = lenient::Int(doc, "sightings");
  r.Source = lenient::Str(doc, "source");
  r.Model = lenient::Str(doc, "model");
  r.At = DocTime(doc, "at");
  r.ReadMS = lenient::Int(doc, "read_ms");
  r.AnswerMS = lenient::Int(doc, "answer_ms");
  r.Inline = lenient::Bool(doc, "inline_answer");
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
  t.ScanID = lenient::Str(doc, "scan_id");
  t.StartedAt = DocTime(doc, "started_at");
  t.FramesReadyAt = DocTime(doc, "frames_ready_at");
  t.FirstAnswerAt = DocTime(doc, "first_answer_at");
  t.FinishedAt = DocTime(doc, "finished_at");
  t.RecordedMS = lenient::Int(doc, "recorded_ms");
  t.SelectionMS = lenient::Int(doc, "selection_ms");
  t.AnalysisMS = lenient::Int(doc, "analysis_ms");
  t.TotalMS = lenient::Int(doc, "total_ms");
  t.ReadWorkMS = lenient::Int(doc, "read_work_ms");
  t.AnswerWorkMS = lenient::Int(doc, "answer_work_ms");
  t.FramesInRecording = lenient::Int(doc, "frames_in_recording");
  t.FramesSampled = lenient::Int(doc, "frames_sampled");
  t.FramesKept = lenient::Int(doc, "frames_kept");
  t.Sightings = lenient::Int(doc, "sightings");
  t.QuestionsFound = lenient::Int(doc, "questions_found");
  t.QuestionsComplete = lenient::Int(doc, "questions_complete");
  t.QuestionsPartial = lenient::Int(doc, "questions_partial");
  t.ExtractModel = lenient::Str(doc, "extract_model");
  t.AnswerModel = lenient::Str(doc, "answer_model");
  t.Source = lenient::Str(doc, "source");
  t.Calls = lenient::Int(doc, "calls");
  t.InputTokens = lenient::Int(doc, "input_tokens");
  t.OutputTokens = lenient::Int(doc, "output_tokens");
  t.CostUSD = lenient::Float(doc, "cost_usd");
  t.Streamed = lenient::Bool(doc, "streamed");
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
  std::string s = base::CollapseSpace(question);
  if (s.size() <= kPreviewBytes) return s;
  std::size_t space = s.rfind(' ', kPreviewBytes - 1);
  std::string_view cut = space != std::string::npos && space >= kPreviewMinCut
                             ? std::string_view(s).substr(0, space)
                             // Never cut inside a character: the preview goes out as JSON.
                             : base::TruncateBytes(s, kPreviewBytes);
  return std::string(cut) + "…";
}

}  // namespace zelt::store
