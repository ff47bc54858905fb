#include "internal/store/store.h"

#include <chrono>

#include "internal/question/question.h"
#include "internal/question/text.h"
#include "internal/store/documents_internal.h"

namespace zelt::store {

namespace {

template <typename T>
void KeepFirst(std::vector<T>& v, int limit) {
  if (limit > 0 && v.size() > static_cast<std::size_t>(limit)) v.resize(static_cast<std::size_t>(limit));
}

}  // namespace

std::string DeriveID(std::string_view scan_id, std::string_view number, std::string_view frame,
                     std::string_view question) {
  std::string num(question::text::TrimSpace(number));
  std::string scan(scan_id);
  if (!scan.empty()) return num.empty() ? scan + "-" + question::Fingerprint(question) : scan + "-q" + num;
  if (!frame.empty()) return "img-" + std::string(frame);
  if (!question::text::TrimSpace(question).empty()) return "q-" + question::Fingerprint(question);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "anon-" + std::to_string(ns.count());
}

base::Result<Store> Store::New(std::string_view addr, std::string_view key, std::string_view answers,
                               std::string_view scans, std::chrono::nanoseconds timeout) {
  std::string url(question::text::TrimSpace(addr));
  if (url.empty()) return Store();
  auto deadline = timeout > std::chrono::nanoseconds::zero() ? timeout : kestrune::client::kDefaultTimeout;
  kestrune::client::Client client(
      url, {kestrune::client::WithKey(std::string(key)), kestrune::client::WithTimeout(deadline)});
  if (auto probe = client.Status(); !probe)
    return base::Wrapf(probe.error(), "kestrune node at {} is not reachable", url);
  Store s;
  s.remote_ = Remote{client.Collection(std::string(answers.empty() ? kDefaultAnswers : answers)),
                     client.Collection(std::string(scans.empty() ? kDefaultScans : scans))};
  return s;
}

std::string Store::Collection() const { return remote_ ? remote_->answers.Name() : std::string(); }

base::Result<void> Store::Save(const std::vector<Record>& records) const {
  if (!remote_ || records.empty()) return base::Ok();
  std::vector<nlohmann::json> docs;
  docs.reserve(records.size());
  for (const auto& r : records) docs.push_back(AnswerDocument(r));
  if (auto put = remote_->answers.PutAll(docs); !put) {
    return base::Wrapf(put.error(), "writing {} answer(s) to {}", records.size(), remote_->answers.Name());
  }
  return base::Ok();
}

base::Result<std::int64_t> Store::Count() const {
  if (!remote_) return 0;
  auto n = remote_->answers.Count();
  if (!n) return base::Wrapf(n.error(), "counting {}", remote_->answers.Name());
  return *n;
}

base::Result<void> Store::SaveTiming(const zelt::store::Timing& t) const {
  if (!remote_ || t.ScanID.empty()) return base::Ok();
  if (auto put = remote_->scans.Put(TimingDocument(t)); !put) {
    return base::Wrapf(put.error(), "writing scan timing to {}", remote_->scans.Name());
  }
  return base::Ok();
}

base::Result<std::vector<Record>> Store::All() const {
  auto docs = remote_->answers.Find(nullptr);
  if (!docs) return std::unexpected(docs.error());
  std::vector<Record> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(RecordFromDoc(d));
  return out;
}

base::Result<std::vector<Record>> Store::Scan(std::string_view scan_id) const {
  if (!remote_) return std::vector<Record>{};
  auto docs = remote_->answers.Find({{"scan_id", scan_id}});
  if (!docs) return base::Wrapf(docs.error(), "reading scan {} from {}", scan_id, remote_->answers.Name());
  std::vector<Record> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(RecordFromDoc(d));
  SortByNumber(out);
  return out;
}

base::Result<std::vector<Record>> Store::Questions(std::string_view test_id) const {
  if (!remote_) return std::vector<Record>{};
  if (test_id != kCaptures) return Scan(test_id);
  auto all = All();
  if (!all) return all;
  std::erase_if(*all, [](const Record& r) { return !r.ScanID.empty(); });
  SortByTimeDesc(*all);
  return all;
}

base::Result<std::vector<Summary>> Store::Summaries() const {
  if (!remote_) return std::vector<Summary>{};
  auto all = All();
  if (!all) return std::unexpected(all.error());
  return Summarize(*all);
}

base::Result<std::vector<zelt::store::Timing>> Store::Timings(int limit) const {
  if (!remote_) return std::vector<zelt::store::Timing>{};
  auto docs = remote_->scans.Find(nullptr);
  if (!docs) return base::Wrapf(docs.error(), "reading {}", remote_->scans.Name());
  std::vector<zelt::store::Timing> out;
  out.reserve(docs->size());
  for (const auto& d : *docs) out.push_back(TimingFromDoc(d));
  SortTimingsDesc(out);
  KeepFirst(out, limit);
  return out;
}

base::Result<std::vector<Record>> Store::Recent(int limit) const {
  if (!remote_) return std::vector<Record>{};
  auto all = All();
  if (!all) return base::Wrapf(all.error(), "reading {}", remote_->answers.Name());
  SortByTimeDesc(*all);
  KeepFirst(*all, limit);
  return all;
}

base::Result<zelt::store::Timing> Store::Timing(std::string_view scan_id) const {
  if (!remote_ || scan_id.empty()) return zelt::store::Timing{};
  auto doc = remote_->scans.Get(scan_id);
  if (!doc) return base::Wrapf(doc.error(), "reading scan timing {}", scan_id);
  return *doc ? TimingFromDoc(**doc) : zelt::store::Timing{};
}

}  // namespace zelt::store
