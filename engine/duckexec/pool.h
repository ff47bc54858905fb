#pragma once
// A few kept in-memory handles for short writes: opening a database costs tens
// of milliseconds, a kept one a few. Each handle runs one DuckDB thread.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "engine/duckexec/duckexec.h"

namespace kestrune::duckexec {

class Pool {
 public:
  // One borrowed handle, the borrower's alone; it goes back to the pool when
  // the lease ends. The borrower leaves it as it found it (dropping what it
  // made), or discards it.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    ~Lease();

    DB& operator*() const { return *db_; }
    DB* operator->() const { return db_.get(); }
    // Closes the handle instead of returning it, for one left in an unknown
    // state (a failed statement part-way through the borrower's work).
    void Discard();

   private:
    friend class Pool;
    Lease(Pool* pool, std::unique_ptr<DB> db) : pool_(pool), db_(std::move(db)) {}
    void Return();

    Pool* pool_;
    std::unique_ptr<DB> db_;
  };

  // Keeps at most keep idle handles. Borrowing never waits: with every kept
  // handle lent, a new one is opened, and closed on return when keep are idle.
  explicit Pool(std::size_t keep) : keep_(keep) {}
  // Every lease must have ended.
  ~Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle handle, or a newly opened one (with Open's failure).
  base::Result<Lease> Borrow();

 private:
  void Put(std::unique_ptr<DB> db);

  const std::size_t keep_;
  std::mutex mu_;  // idle_
  std::vector<std::unique_ptr<DB>> idle_;
};

}  // namespace kestrune::duckexec
