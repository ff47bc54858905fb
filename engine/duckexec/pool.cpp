/*
 * Lends out database handles and takes them back: Borrow hands over the idle handle returned last
 * or opens a new one, and a lease that ends passes its handle to Put. The lock covers only the
 * idle list, so slow opens do not hold up other borrowers.
 */
#include "engine/duckexec/pool.h"

#include <utility>

namespace kestrune::duckexec {

Pool::Lease& Pool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Without this, the handle held so far would be closed by the assignment below instead of
    // going back.
    Return();
    pool_ = other.pool_;
    db_ = std::move(other.db_);
  }
  return *this;
}

Pool::Lease::~Lease() { Return(); }

void Pool::Lease::Discard() { db_.reset(); }

void Pool::Lease::Return() {
  // An empty db_ means the handle was discarded or moved to another lease.
  if (db_) pool_->Put(std::move(db_));
}

base::Result<Pool::Lease> Pool::Borrow() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<DB> db = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(db));
    }
  }
  auto db = DB::Open({{"threads", "1"}});
  if (!db) return std::unexpected(db.error());
  return Lease(this, std::move(*db));
}

void Pool::Put(std::unique_ptr<DB> db) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < keep_) {
      idle_.push_back(std::move(db));
      return;
    }
  }
  db.reset();  // closed outside the lock
}

}  // namespace kestrune::duckexec
