#pragma once
// The settings of the executor cost model, read from the environment on
// every call with white space at either end removed; a value that is unset
// or out of range keeps the default.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace kestrune::lake {

// LIRSO_SCATTER_WEIGHTS ("name=weight,…"): lower-cased name → weight above 0.
std::map<std::string, double> weightsByName();
// The weight of an executor: its entry by name; for this node else the entry
// "local", else LIRSO_SCATTER_WEIGHT; else 1.
double weightFor(std::string_view name, bool self);

// LIRSO_RATE_MIN_SECS (above 0, 0.5): seconds from which a partial is long.
double longPartialSecs();
// LIRSO_RATE_TTL_HOURS (from 0, 24): age after which saved figures are not
// used; 0 keeps them for ever.
std::chrono::seconds rateTTL();
// LIRSO_BID_TIMEOUT_MS (above 0, 1500).
std::chrono::milliseconds bidTimeout();
// LIRSO_SELF_BUDGET_SHARE (above 0, 0.5): the share of this node's usual
// seconds its bid may fill when the asker sets no budget.
double selfBudgetShare();

}  // namespace kestrune::lake
