#pragma once
// Multi-row statements for the catalogue's bulk writes and reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/util/sqlite.h"

namespace kestrune::repo {

// Rows a statement of rowRuns holds at most.
inline constexpr std::size_t kRunRows = 128;

// Runs head + group once per row (comma-separated) + tail over n rows, in
// statements of 128, 64, ..., 1 rows, so that every count is served by a
// handful of statement texts, which stay prepared. add_row(i, args) appends
// the parameters of row i; run(sql, args) executes one statement.
template <class AddRow, class Run>
base::Result<void> rowRuns(std::string_view head, std::string_view group, std::string_view tail,
                           std::size_t n, AddRow&& add_row, Run&& run) {
  std::size_t start = 0;
  for (std::size_t size = kRunRows; size > 0; size /= 2) {
    for (; n - start >= size; start += size) {
      std::string sql(head);
      std::vector<util::Arg> args;
      for (std::size_t i = start; i < start + size; ++i) {
        if (i > start) sql += ", ";
        sql += group;
        add_row(i, args);
      }
      sql += tail;
      if (auto r = run(sql, args); !r) return r;
    }
  }
  return base::Ok();
}

// rowRuns of statements that return nothing of interest, through q.
template <class AddRow>
base::Result<void> execRuns(util::dbq& q, std::string_view head, std::string_view group,
                            std::string_view tail, std::size_t n, AddRow&& add_row) {
  return rowRuns(head, group, tail, n, add_row,
                 [&](const std::string& sql, const std::vector<util::Arg>& args)
                     -> base::Result<void> {
                   if (auto r = q.ExecArgs(sql, args); !r) return std::unexpected(r.error());
                   return base::Ok();
                 });
}

}  // namespace kestrune::repo
