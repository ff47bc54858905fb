#pragma once
// Tests and benchmarks only: the rows of the distributed query's fixture
// tables and the statements every executor layout must answer as one DuckDB
// over the same files does.

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/lake/scatter/scatter.h"

namespace kestrune::lake::testing {

// The rows of sales member m: 40 rows, five regions, 13 products, 9 customers.
inline std::string SalesMember(int m) {
  return fmt::format(R"(SELECT (i * 7919 % 100003)::BIGINT * 1000000000000 AS id,
          CASE i % 5 WHEN 0 THEN 'north' WHEN 1 THEN 'south' WHEN 2 THEN 'east' WHEN 3 THEN 'west' END AS region,
          'p' || (i % 13) AS product, (i % 11)::INTEGER AS qty, ((i % 97) * 1.25 + 0.1)::DOUBLE AS price,
          (i % 9)::INTEGER AS cid
        FROM range({}, {}) r(i))",
                     m * 40, m * 40 + 40);
}
// The rows of customers member m: five customers with a tier.
inline std::string CustomersMember(int m) {
  return fmt::format(
      "SELECT i::INTEGER AS id, CASE WHEN i % 2 = 0 THEN 'gold' ELSE 'silver' END AS tier FROM range({}, {}) r(i)",
      m * 5, m * 5 + 5);
}

struct Statement {
  std::string name;
  std::string sql;
  bool ordered = false;
  double tolerance = 1e-9;
  ScatterViews views{};
};

// Over sales, customers and empty (a table of one customers member whose
// schema is qty INTEGER, region VARCHAR, pinned to no member).
inline const std::vector<Statement>& Statements() {
  static const std::vector<Statement> list = {
      {"every plain aggregate kind",
       "SELECT region, count(*) AS n, count(region) AS named, sum(qty) AS q, min(price) AS lo, max(price) AS hi, "
       "avg(price) AS a FROM sales GROUP BY region"},
      {"the variance kinds",
       "SELECT region, stddev(price) AS s, stddev_samp(price) AS ss, stddev_pop(price) AS sp, variance(price) AS v, "
       "var_samp(price) AS vs, var_pop(price) AS vp FROM sales GROUP BY region",
       false, 1e-6},
      {"a sum wider than BIGINT", "SELECT sum(id) AS total, count(*) AS n FROM sales"},
      {"count(DISTINCT …)", "SELECT region, count(DISTINCT cid) AS customers FROM sales GROUP BY region"},
      {"GROUP BY ordinals", "SELECT region, product, sum(qty) AS q FROM sales GROUP BY 1, 2"},
      {"a hidden key", "SELECT sum(qty) AS q, count(*) AS n FROM sales GROUP BY product"},
      {"HAVING", "SELECT product, count(*) AS n FROM sales GROUP BY product HAVING sum(qty) > 1000"},
      {"ORDER BY with LIMIT",
       "SELECT product, sum(qty) AS q FROM sales GROUP BY product ORDER BY q DESC, product LIMIT 4", true},
      {"DISTINCT", "SELECT DISTINCT region, cid FROM sales"},
      {"passthrough", "SELECT id, product, qty FROM sales WHERE qty = 10 AND cid = 3"},
      {"a join", "SELECT c.tier, count(*) AS n, sum(s.qty) AS q FROM sales s JOIN customers c ON s.cid = c.id "
                 "GROUP BY c.tier"},
      {"a join filtered on both sides",
       "SELECT c.tier, count(*) AS n FROM sales s JOIN customers c ON s.cid = c.id WHERE c.id < 4 AND s.qty >= 9 "
       "GROUP BY c.tier"},
      {"a nested aggregate",
       "SELECT region, n FROM (SELECT region, count(*) AS n FROM sales GROUP BY region) x WHERE n > 10 ORDER BY region",
       true},
      {"count(*) of an empty table", "SELECT count(*) AS n FROM empty", false, 0, {{"empty", {}}}},
      {"an aggregate of an empty table", "SELECT sum(qty) AS q, max(region) AS r FROM empty", false, 0,
       {{"empty", {}}}},
  };
  return list;
}

// Refused rather than answered with pairs missing across members.
inline const char* kSelfJoin = "SELECT count(*) AS n FROM sales x JOIN sales y ON x.cid = y.cid";

}  // namespace kestrune::lake::testing
