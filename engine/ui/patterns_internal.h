#pragma once
// The regular expressions the routes share, compiled once per process.

#include <re2/re2.h>

namespace kestrune::ui {

struct Patterns {
  RE2 releaseBinary{R"(^(?:kestrune|lirso-node)-(v\d+\.\d+\.\d+)-)"};
  RE2 releaseManifest{R"(^lirso-release-(v\d+\.\d+\.\d+)\.json$)"};
  RE2 deltaMember{R"(^(.+\.collection)\.delta\.parquet$)"};
  RE2 savedLibraryName{R"(^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$)"};
  RE2 keyNameCleaner{R"([^a-zA-Z0-9._-]+)"};
  RE2 trailingLimit{R"((?is)\blimit\s+\d+(\s+offset\s+\d+)?\s*$)"};
  RE2 missingDuckTable{R"re(Table with name "?([A-Za-z0-9_.]+)"? does not exist)re"};
};

const Patterns& patterns();

}  // namespace kestrune::ui
