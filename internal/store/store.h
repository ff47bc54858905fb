#pragma once
// The answer store: answered questions and the timings of watch sessions kept
// as JSON documents in two collections of a Kestrune node, and read back as
// past tests. A default Store is the absent one (no node named): every call
// on it succeeds and does nothing. A Store holds no mutable state, so threads
// may share one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "client/client.h"

namespace zelt::store {

inline constexpr std::string_view kDefaultAnswers = "corvale.answers";
inline constexpr std::string_view kDefaultScans = "corvale.scans";
// The id of the test made of the answers that belong to no watch session.
inline constexpr std::string_view kCaptures = "captures";

// One answered question as stored. A zero time is base::Time{}.
struct Record {
  std::string ID;      // empty: derived on save (DeriveID)
  std::string ScanID;  // the watch session; empty for a single capture or upload
  std::string Number;  // as printed
  std::string Question;
  std::vector<std::string> Choices;
  std::string Answer;
  std::string Raw;    // the model's whole reply
  std::string Frame;  // the frame's file name
  std::int64_t Sightings = 0;
  std::string Source;  // where the answer came from
  std::string Model;
  base::Time At{};  // zero: the time of saving
  std::int64_t ReadMS = 0;
  std::int64_t AnswerMS = 0;
  bool Inline = false;  // the answer came with the transcription
};

// The metrics of one watch session as stored.
struct Timing {
  std::string ScanID;
  base::Time StartedAt{};
  base::Time FramesReadyAt{};
  base::Time FirstAnswerAt{};
  base::Time FinishedAt{};
  std::int64_t RecordedMS = 0;
  std::int64_t SelectionMS = 0;
  std::int64_t AnalysisMS = 0;
  std::int64_t TotalMS = 0;
  std::int64_t ReadWorkMS = 0;
  std::int64_t AnswerWorkMS = 0;
  std::int64_t FramesInRecording = 0;
  std::int64_t FramesSampled = 0;
  std::int64_t FramesKept = 0;
  std::int64_t Sightings = 0;
  std::int64_t QuestionsFound = 0;
  std::int64_t QuestionsComplete = 0;
  std::int64_t QuestionsPartial = 0;
  std::string ExtractModel;
  std::string AnswerModel;
  std::string Source;
  std::int64_t Calls = 0;
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  double CostUSD = 0;
  bool Streamed = false;

  // Model work over analysis time: how many calls overlapped; 0 without analysis time.
  double Concurrency() const;
};

// One past test as the dashboard lists it: a watch session, or the captures.
struct Summary {
  std::string ScanID;  // kCaptures for the captures group
  bool Captures = false;
  std::int64_t Questions = 0;
  base::Time First{};                // earliest answer
  base::Time Last{};                 // latest answer
  std::vector<std::string> Sources;  // sorted, each once
  std::string Preview;
};

// The document id of a record that has none: "<scan>-q<number>",
// "<scan>-<fingerprint>", "img-<frame>", "q-<fingerprint>" or "anon-<nanoseconds>".
std::string DeriveID(std::string_view scan_id, std::string_view number, std::string_view frame,
                     std::string_view question);

class Store {
 public:
  // The absent store.
  Store() = default;

  // Connects to the node at addr and probes it; an addr of only white space
  // gives the absent store. Empty collection names take the defaults; a
  // timeout of 0 keeps the client's own.
  static base::Result<Store> New(std::string_view addr, std::string_view key, std::string_view answers,
                                 std::string_view scans, std::chrono::nanoseconds timeout);

  bool Enabled() const { return remote_.has_value(); }
  // The answers collection's name; empty for the absent store.
  std::string Collection() const;

  // Stores the records as answer documents in one put.
  base::Result<void> Save(const std::vector<Record>& records) const;
  // How many answer documents there are.
  base::Result<std::int64_t> Count() const;
  // Stores the session's timing document, replacing an earlier one.
  base::Result<void> SaveTiming(const Timing& t) const;
  // The records of one session, numbered questions first in ascending order.
  base::Result<std::vector<Record>> Scan(std::string_view scan_id) const;
  // The records of one test: Scan of a session, or for kCaptures every answer
  // without a session, newest first.
  base::Result<std::vector<Record>> Questions(std::string_view test_id) const;
  // One summary per test, latest answer first.
  base::Result<std::vector<Summary>> Summaries() const;
  // Every session's timing, newest start first; at most limit when above 0.
  base::Result<std::vector<zelt::store::Timing>> Timings(int limit) const;
  // Every answer, newest first; at most limit when above 0.
  base::Result<std::vector<Record>> Recent(int limit) const;
  // One session's timing; the zero Timing when there is none.
  base::Result<zelt::store::Timing> Timing(std::string_view scan_id) const;

 private:
  struct Remote {
    kestrune::client::Collection answers;
    kestrune::client::Collection scans;
  };
  base::Result<std::vector<Record>> All() const;

  std::optional<Remote> remote_;
};

}  // namespace zelt::store
