#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "windows/internal/watch/coverage_internal.h"
#include "windows/internal/watch/session_internal.h"
#include "windows/internal/watch/watch.h"

namespace zelt::watch {

namespace {

std::int64_t millisSince(base::Time start, base::Time end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
}

std::string fileName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string orString(const std::string& s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace

void Watcher::analyse(const std::shared_ptr<session>& s) {
  const ai::Usage u0 = ai_->Usage();

  base::Queue<question::Merged> answers(kAnswerQueueSize);
  std::vector<std::thread> answerers;
  for (int i = 0; i < cfg_.AnswerWorkers; ++i) {
    answerers.emplace_back([this, &s, &answers] {
      while (auto m = answers.Pop()) {
        answerQuestion(*s, *m);
        const std::int64_t done = ++s->answered;
        report(*s, "answering",
               fmt::format("Answered {} of {} question(s) found so far...", done, s->dispatched.load()));
      }
    });
  }

  std::mutex readers;  // makes one read's merge and its counters one step
  std::vector<std::thread> reads;
  for (int i = 0; i < cfg_.ReadWorkers; ++i) {
    reads.emplace_back([this, &s, &answers, &readers] {
      while (auto path = s->frames.Pop()) {
        const std::vector<question::Question> found = readFrame(*s, *path, s->acc.Captured());
        std::vector<question::Merged> whole;
        std::int64_t read = 0;
        {
          std::lock_guard lock(readers);
          read = ++s->framesRead;
          s->sightings += static_cast<std::int64_t>(found.size());
          whole = s->acc.Add(found);
          s->dispatched += static_cast<std::int64_t>(whole.size());
        }
        for (auto& m : whole) answers.Push(std::move(m));
        report(*s, "reading", fmt::format("Read {} screen(s), answering as questions complete...", read));
      }
    });
  }

  for (auto& t : reads) t.join();
  answers.Close();
  for (auto& t : answerers) t.join();

  finish(*s, u0);
  s->done.Close();
}

std::vector<question::Question> Watcher::readFrame(session& s, const std::string& path,
                                                   const std::vector<std::string>& captured) {
  const std::int64_t n = ++s.framesStarted;
  const bool with_answers = n <= kInlineReads && !s.inlineAnswered.load();
  const base::Time start = clock_->Now();
  auto read = with_answers ? ai_->ExtractAndAnswer(path) : ai_->ExtractQuestions(path, captured);
  std::vector<question::Question> found;
  if (!read) {
    rep_->Log(fmt::format("screen {}: {}", fileName(path), read.error().Text()));
  } else {
    found = std::move(*read);
  }
  if (with_answers) {
    for (const auto& q : found) {
      if (!q.Answer.empty()) {
        s.inlineAnswered = true;
        break;
      }
    }
  }
  const std::int64_t took = millisSince(start, clock_->Now());
  {
    std::lock_guard lock(s.timingMu);
    s.readMS[fileName(path)] = took;
  }
  return found;
}

void Watcher::answerQuestion(session& s, const question::Merged& m) {
  const auto hit = cache_->Lookup(m.Text);
  std::string answer;
  std::string raw;
  bool given_inline = false;
  bool cached = false;
  std::int64_t answer_ms = 0;
  if (!m.Answer.empty()) {
    answer = m.Answer;
    raw = m.Answer;
    given_inline = true;
  } else if (hit) {
    answer = hit->Answer;
    raw = hit->Raw;
    cached = true;
  } else {
    const base::Time start = clock_->Now();
    auto r = ai_->AnswerQuestion(m.Prompt());
    answer_ms = millisSince(start, clock_->Now());
    if (!r) {
      rep_->Log(fmt::format("question {}: {}", m.Number, r.error().Text()));
      return;
    }
    answer = r->Answer;
    raw = r->Raw;
  }
  if (!cached) cache_->Remember(m.Text, answer, raw, cfg_.AnswerModel);

  const std::string frame = m.Photo();
  std::int64_t read_ms = 0;
  {
    std::lock_guard lock(s.timingMu);
    if (auto it = s.readMS.find(frame); it != s.readMS.end()) read_ms = it->second;
  }
  rep_->Answer(watch::Answer{
      .Number = m.Number,
      .Question = m.Text,
      .Choices = m.Choices,
      .Answer = answer,
      .Raw = raw,
      .Frame = joinPath(s.frameDir, frame),
      .Sightings = m.Sightings,
      .ReadMS = read_ms,
      .AnswerMS = answer_ms,
      .Inline = given_inline,
      .Cached = cached,
  });

  if (!store_.Enabled()) return;
  store::Record rec;
  rec.ScanID = s.id;
  rec.Number = m.Number;
  rec.Question = m.Text;
  rec.Choices = m.Choices;
  rec.Answer = answer;
  rec.Raw = raw;
  rec.Frame = frame;
  rec.Sightings = m.Sightings;
  rec.Source = "screen";
  rec.Model = cfg_.AnswerModel;
  rec.At = clock_->Now();
  rec.ReadMS = read_ms;
  rec.AnswerMS = answer_ms;
  rec.Inline = given_inline;

  if (auto saved = store_.Save({rec}); !saved) {
    rep_->Log(fmt::format("could not persist question {}: {}", m.Number, saved.error().Text()));
  }
}

void Watcher::finish(session& s, const ai::Usage& u0) {
  const ai::Usage used = ai_->Usage().Since(u0);
  if (auto saved = cache_->Save(); !saved) rep_->Log("could not save the answer cache: " + saved.error().Text());

  const std::vector<question::Merged> all = s.acc.All();
  const std::vector<question::Merged> whole = question::Complete(all);
  const std::vector<question::Merged> partial = s.acc.Pending();

  Summary sum{
      .SessionID = s.id,
      .FramesGrabbed = s.grabbed.load(),
      .FramesRead = s.framesRead.load(),
      .Sightings = s.sightings.load(),
      .QuestionsFound = static_cast<std::int64_t>(all.size()),
      .QuestionsComplete = static_cast<std::int64_t>(whole.size()),
      .QuestionsPartial = static_cast<std::int64_t>(partial.size()),
      .TotalMS = millisSince(s.started, clock_->Now()),
      .Calls = used.Calls,
  };
  if (used.Measured) {
    sum.InputTokens = used.InputTokens;
    sum.OutputTokens = used.OutputTokens;
    sum.CostUSD = ai::EstimateCost(orString(cfg_.ExtractModel, kDefaultExtractModel), used.InputTokens,
                                   used.OutputTokens);
  }
  saveTiming(s, sum);

  std::string phase = "done";
  std::string message = fmt::format("{} question(s) answered", whole.size());
  if (!partial.empty()) {
    std::vector<std::string> labels;
    for (const auto& m : partial) labels.push_back(label(m));
    message += " \u2014 never seen whole, so not answered: " + numberList(labels);
  }
  if (s.selected.load() == 0) {
    message = "Stopped \u2014 nothing new appeared on the screen";
  } else if (whole.empty()) {
    phase = "error";
    message =
        "No question was seen in full \u2014 show a whole question at once, or capture just the window the test "
        "is in";
  }

  {
    std::lock_guard lock(mu_);
    session_.reset();
    watching_ = false;
    capturing_ = false;
  }
  rep_->Finished(sum);
  rep_->Phase(phase, message);
}

void Watcher::saveTiming(const session& s, const Summary& sum) {
  if (!store_.Enabled()) return;
  const base::Time now = clock_->Now();
  store::Timing t;
  t.ScanID = s.id;
  t.StartedAt = s.started;
  t.FinishedAt = now;
  t.TotalMS = millisSince(s.started, now);
  t.FramesInRecording = s.grabbed.load();
  t.FramesSampled = s.grabbed.load();
  t.FramesKept = s.selected.load();
  t.Sightings = sum.Sightings;
  t.QuestionsFound = sum.QuestionsFound;
  t.QuestionsComplete = sum.QuestionsComplete;
  t.QuestionsPartial = sum.QuestionsPartial;
  t.ExtractModel = orString(cfg_.ExtractModel, kDefaultExtractModel);
  t.AnswerModel = orString(cfg_.AnswerModel, kDefaultAnswerModel);
  t.Source = "screen";
  t.Calls = sum.Calls;
  t.InputTokens = sum.InputTokens;
  t.OutputTokens = sum.OutputTokens;
  t.CostUSD = sum.CostUSD;
  t.Streamed = true;

  if (auto saved = store_.SaveTiming(t); !saved) {
    rep_->Log("could not record this session's metrics: " + saved.error().Text());
  }
}

}  // namespace zelt::watch
