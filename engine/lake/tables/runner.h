#pragma once
// The one way the engine runs SQL on DuckDB: a fresh in-memory database per
// call (or per session of runner_internal.h), or DuckDB's command-line program
// as a child process. Either way the caps of caps_internal.h head the setup
// statements, and nothing outlives the call or the session.
//
// Setup statements may use the command-line program's dot commands (".mode",
// ".output", ".headers"); in process they become plain statements.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "engine/duckexec/duckexec.h"

namespace kestrune::lake {

// The runner choice that means the in-process engine.
inline constexpr std::string_view kInProc = ":inproc:";

using Writer = duckexec::Writer;

// LIRSO_DUCKDB as it is when not empty, else kInProc; never empty.
std::string DuckdbBinary();

// The whole output of query after setup: JSON rows with json, else box text.
// On the command line standard output and error come together.
base::Result<std::string> runDuckTimed(std::string_view runner, const std::vector<std::string>& setup,
                                       std::string_view query, bool json, std::chrono::seconds timeout);
// The rows of query as a JSON array of objects (empty for no output), with
// no time-out; "unexpected DuckDB output: …" when the output is no array.
base::Result<nlohmann::json> duckJSON(std::string_view runner, const std::vector<std::string>& setup,
                                      std::string_view query);
// Runs sql for its effect on DuckdbBinary's runner, with no time-out.
base::Result<void> DuckRun(std::string_view sql);

}  // namespace kestrune::lake
