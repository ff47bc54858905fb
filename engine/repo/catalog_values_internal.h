#pragma once
// Fixed values of the catalogue that several parts of the store consult:
// which names belong to the engine, which texts look like JSON or are text,
// the operation types a txn may hold, MIME types by extension, and the
// switches read from the environment once.

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace kestrune::repo {

// Whether a catalogue file name belongs to the engine's own machinery: it
// begins with "_lirso_stores." or "_lirso_kafka_offsets.", or ends with
// ".table", ".collection" or ".parquet".
bool EngineFileName(std::string_view name);

// Whether a text looks like JSON: it begins with "[", "{", a double quote, "-"
// or a digit, or is exactly true, false or null.
bool LooksLikeJSON(std::string_view s);

// Whether content of this MIME type is text: "text/..." or one of a few
// structured text types.
bool IsTextMime(std::string_view mime);

// One or more control characters other than tab and line feed.
const re2::RE2& ControlCharRun();

// Whether an operation of this type may appear inside a "txn" operation.
bool IsTxnOpType(std::string_view type);

// The MIME type of a file name by the text after its last "." (the whole name
// when it has none), compared in lower case; "application/octet-stream" when
// the extension is not known.
std::string_view guessMime(std::string_view name);

// Whether an environment switch is on: any non-empty value, "0" included.
bool SwitchOn(const std::optional<std::string>& value);

// LIRSO_COMMIT_PHASES: phase timings of the table commit. Read once.
bool CommitPhasesOn();
// LIRSO_TXN_BATCH: the batched apply of txn operations. Read once.
bool TxnBatchOn();

}  // namespace kestrune::repo
