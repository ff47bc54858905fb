#include "engine/util/wal_vfs_internal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <sqlite3.h>

namespace kestrune::util {

namespace {

// A commit writes each of its pages to the log as two writes (a 24-byte
// frame header, then the page), so a transaction of thousands of scattered
// index pages costs twice as many system calls. The log file's writes are
// gathered here while they run on from each other and handed to the real
// file in one write once the commit frame's page is in, so a commit is in the
// kernel before SQLite marks it committed in the shared index, as without
// the gathering. Anything else on the file (a read, a sync, a size, a
// truncate, a write elsewhere, the close) hands over what is gathered first.
constexpr std::size_t kGatherBytes = 1 << 20;
constexpr int kFrameHeader = 24;

struct WalFile {
  sqlite3_file base;  // must come first: SQLite sees this
  sqlite3_file* real;
  std::vector<unsigned char> buf;
  sqlite3_int64 start = 0;  // the file offset of buf[0]
  bool commit_next = false;  // the last header was a commit frame's
};

// The default layer (unix) as it was when this one was registered.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs* Real() { return g_real; }

// The unix layer writes at most 128 KiB a call.
constexpr std::size_t kPieceBytes = 1 << 16;

int Flush(WalFile* f) {
  int rc = SQLITE_OK;
  for (std::size_t at = 0; at < f->buf.size() && rc == SQLITE_OK; at += kPieceBytes) {
    const std::size_t n = std::min(kPieceBytes, f->buf.size() - at);
    rc = f->real->pMethods->xWrite(f->real, f->buf.data() + at, static_cast<int>(n),
                                   f->start + static_cast<sqlite3_int64>(at));
  }
  f->buf.clear();
  return rc;
}

int Close(sqlite3_file* p) {
  auto* f = reinterpret_cast<WalFile*>(p);
  const int flushed = Flush(f);
  const int rc = f->real->pMethods->xClose(f->real);
  sqlite3_free(f->real);
  f->~WalFile();
  return flushed != SQLITE_OK ? flushed : rc;
}

int Read(sqlite3_file* p, void* out, int n, sqlite3_int64 off) {
  auto* f = reinterpret_cast<WalFile*>(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xRead(f->real, out, n, off);
}

int Write(sqlite3_file* p, const void* data, int n, sqlite3_int64 off) {
  auto* f = reinterpret_cast<WalFile*>(p);
  const bool follows = !f->buf.empty() && off == f->start + static_cast<sqlite3_int64>(f->buf.size());
  if (!follows) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    f->start = off;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  f->buf.insert(f->buf.end(), bytes, bytes + n);
  // A frame header's second word is the database's size after a commit,
  // zero on every other frame.
  bool commit_page = false;
  if (n == kFrameHeader) {
    f->commit_next = bytes[4] != 0 || bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0;
  } else {
    commit_page = f->commit_next;
    f->commit_next = false;
  }
  if (commit_page || f->buf.size() >= kGatherBytes) return Flush(f);
  return SQLITE_OK;
}

int Truncate(sqlite3_file* p, sqlite3_int64 size) {
  auto* f = reinterpret_cast<WalFile*>(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* p, int flags) {
  auto* f = reinterpret_cast<WalFile*>(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xSync(f->real, flags);
}

int FileSize(sqlite3_file* p, sqlite3_int64* size) {
  auto* f = reinterpret_cast<WalFile*>(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileSize(f->real, size);
}

sqlite3_file* RealOf(sqlite3_file* p) { return reinterpret_cast<WalFile*>(p)->real; }

int Lock(sqlite3_file* p, int l) { return RealOf(p)->pMethods->xLock(RealOf(p), l); }
int Unlock(sqlite3_file* p, int l) { return RealOf(p)->pMethods->xUnlock(RealOf(p), l); }
int CheckReserved(sqlite3_file* p, int* out) { return RealOf(p)->pMethods->xCheckReservedLock(RealOf(p), out); }
int FileControl(sqlite3_file* p, int op, void* arg) {
  auto* f = reinterpret_cast<WalFile*>(p);
  if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xFileControl(f->real, op, arg);
}
int SectorSize(sqlite3_file* p) { return RealOf(p)->pMethods->xSectorSize(RealOf(p)); }
int DeviceCharacteristics(sqlite3_file* p) {
  return RealOf(p)->pMethods->xDeviceCharacteristics(RealOf(p));
}

// Version 1 methods: a log file is never memory-mapped and has no shared index.
const sqlite3_io_methods kWalMethods = {
    1, Close, Read, Write, Truncate, Sync, FileSize, Lock, Unlock, CheckReserved, FileControl,
    SectorSize, DeviceCharacteristics, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* out, int flags, int* out_flags) {
  sqlite3_vfs* real = Real();
  if ((flags & SQLITE_OPEN_WAL) == 0) return real->xOpen(real, name, out, flags, out_flags);
  auto* inner = static_cast<sqlite3_file*>(sqlite3_malloc(real->szOsFile));
  if (inner == nullptr) return SQLITE_NOMEM;
  std::memset(inner, 0, static_cast<std::size_t>(real->szOsFile));
  auto* f = reinterpret_cast<WalFile*>(out);
  f->base.pMethods = nullptr;  // SQLite calls no xClose on a failed open
  const int rc = real->xOpen(real, name, inner, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (inner->pMethods != nullptr) inner->pMethods->xClose(inner);
    sqlite3_free(inner);
    return rc;
  }
  // The buffer grows at the handle's first commit: a reading handle keeps none.
  new (f) WalFile{{&kWalMethods}, inner, {}, 0, false};
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync) { return Real()->xDelete(Real(), name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return Real()->xAccess(Real(), name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return Real()->xFullPathname(Real(), name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return Real()->xDlOpen(Real(), name); }
void DlError(sqlite3_vfs*, int n, char* out) { Real()->xDlError(Real(), n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return Real()->xDlSym(Real(), h, sym); }
void DlClose(sqlite3_vfs*, void* h) { Real()->xDlClose(Real(), h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return Real()->xRandomness(Real(), n, out); }
int Sleep(sqlite3_vfs*, int us) { return Real()->xSleep(Real(), us); }
int CurrentTime(sqlite3_vfs*, double* out) { return Real()->xCurrentTime(Real(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return Real()->xGetLastError(Real(), n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  sqlite3_vfs* real = Real();
  if (real->iVersion >= 2 && real->xCurrentTimeInt64 != nullptr) return real->xCurrentTimeInt64(real, out);
  double days = 0;
  const int rc = real->xCurrentTime(real, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

}  // namespace

const char* GatheringWalVfs() {
  static sqlite3_vfs vfs;
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr) return;
    g_real = real;
    // A handle is the real layer's own file (anything but a log) or the wrapper.
    const int size = static_cast<int>(sizeof(WalFile)) > real->szOsFile ? static_cast<int>(sizeof(WalFile))
                                                                         : real->szOsFile;
    vfs = sqlite3_vfs{2,       size,         real->mxPathname, nullptr,  "kestrune-gathered-wal",
                      nullptr, Open,         Delete,           Access,   FullPathname,
                      DlOpen,  DlError,      DlSym,            DlClose,  Randomness,
                      Sleep,   CurrentTime,  GetLastError,     CurrentTimeInt64, nullptr, nullptr, nullptr};
    ok = sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  });
  return ok ? vfs.zName : nullptr;
}

}  // namespace kestrune::util
