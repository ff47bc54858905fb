/*
 * Runs SQL on an in-memory DuckDB through its C API and hands results to a writer as JSON rows or
 * as a box. A statement is prepared first to learn its columns and kind; row queries are then cast
 * to text where needed, streamed chunk by chunk, and either appended to a JSON buffer or sampled
 * for Box. DB methods hold mu_ while they use the connection, except Interrupt, which has a lock
 * of its own. Owner types destroy DuckDB's objects on each way out; the database and connection
 * are released by Close or by Open's failure paths.
 */
#include "engine/duckexec/duckexec.h"

#include <duckdb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "engine/duckexec/box.h"
#include "engine/duckexec/box_internal.h"
#include "engine/duckexec/encryption_internal.h"
#include "engine/duckexec/json_rows_internal.h"

namespace kestrune::duckexec {

// Has no destructor: the holder must call Forget, disconnect and close, in that order, since
// statements belong to the connection and the connection to the database.
struct DB::Handles {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  // QueryJSONReused's statements by text, with their columns.
  std::map<std::string, std::pair<duckdb_prepared_statement, std::vector<Col>>, std::less<>> reused;

  void Forget() {
    // The map holds bare handles, so erasing an entry alone would leak the statement.
    for (auto& [sql, kept] : reused) duckdb_destroy_prepare(&kept.first);
    reused.clear();
  }
};

namespace {

// readCols casts DuckDB's type numbers straight to Type. If one of these numbers moved in DuckDB,
// the build would stop here instead of columns being mislabelled.
static_assert(int(Type::kBoolean) == DUCKDB_TYPE_BOOLEAN && int(Type::kBigInt) == DUCKDB_TYPE_BIGINT &&
              int(Type::kUBigInt) == DUCKDB_TYPE_UBIGINT && int(Type::kDouble) == DUCKDB_TYPE_DOUBLE &&
              int(Type::kHugeInt) == DUCKDB_TYPE_HUGEINT && int(Type::kVarchar) == DUCKDB_TYPE_VARCHAR &&
              int(Type::kDecimal) == DUCKDB_TYPE_DECIMAL && int(Type::kList) == DUCKDB_TYPE_LIST &&
              int(Type::kUnion) == DUCKDB_TYPE_UNION && int(Type::kTimestampTZ) == DUCKDB_TYPE_TIMESTAMP_TZ &&
              int(Type::kUHugeInt) == DUCKDB_TYPE_UHUGEINT && int(Type::kArray) == DUCKDB_TYPE_ARRAY &&
              int(Type::kIntegerLiteral) == DUCKDB_TYPE_INTEGER_LITERAL);

constexpr std::size_t kBufferRoom = 64 * 1024;
// Statements a handle keeps for QueryJSONReused before it drops them all.
constexpr std::size_t kReusedMax = 32;
// The buffer goes to the writer after a chunk that brings it to this size. Below it, another 32
// KiB still fit in the reserved 64 KiB without growing.
constexpr std::size_t kHandOn = 32 * 1024;

std::atomic<OpenHook> open_hook{&detail::useOpenSSLEncryption};

// DuckDB's string records: 16 bytes each, the length first, the bytes inline
// or behind a pointer.
const duckdb_string_t* lirso_str_at(const void* data, idx_t index) {
  return static_cast<const duckdb_string_t*>(data) + index;
}
std::uint32_t lirso_str_len(const duckdb_string_t* rec) { return rec->value.inlined.length; }
const char* lirso_str_ptr(const duckdb_string_t* rec) {
  return duckdb_string_is_inlined(*rec) ? rec->value.inlined.inlined : rec->value.pointer.ptr;
}

// The view points into the chunk's memory, for short strings into the record itself, and is dead
// once the chunk is destroyed. Callers must copy what they keep.
std::string_view StringAt(const void* data, idx_t index) {
  const duckdb_string_t* rec = lirso_str_at(data, index);
  return {lirso_str_ptr(rec), lirso_str_len(rec)};
}

std::unexpected<base::Error> DuckFailure(const char* message) {
  return base::Errorf("duckdb: {}", message != nullptr ? message : "");
}

// Owners of DuckDB's objects, each destroyed with its own call.
template <class T, void (*Destroy)(T*)>
struct Owned {
  // Value-initialised, so a handle starts as null until DuckDB fills it through &v. Copying is
  // ruled out because two owners would destroy one object twice.
  T v{};
  Owned() = default;
  explicit Owned(T value) : v(value) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { Destroy(&v); }
};
using Prepared = Owned<duckdb_prepared_statement, duckdb_destroy_prepare>;
using QueryResult = Owned<duckdb_result, duckdb_destroy_result>;
using Chunk = Owned<duckdb_data_chunk, duckdb_destroy_data_chunk>;
using Config = Owned<duckdb_config, duckdb_destroy_config>;
using LogicalType = Owned<duckdb_logical_type, duckdb_destroy_logical_type>;

// A text DuckDB allocated; freed with duckdb_free.
struct DuckText {
  const char* s;
  explicit DuckText(const char* text) : s(text) {}
  DuckText(const DuckText&) = delete;
  ~DuckText() { duckdb_free(const_cast<char*>(s)); }
  // The view lives no longer than its DuckText. A temporary lasts to the end of the full
  // expression, which is why callers copy or compare the view in the same statement.
  std::string_view view() const { return s != nullptr ? std::string_view(s) : std::string_view(); }
};

// DuckDB's own list of configuration names; DuckDB matches them without case.
bool KnownSetting(std::string_view name) {
  static const std::unordered_set<std::string> known = [] {
    std::unordered_set<std::string> names;
    for (std::size_t i = 0, n = duckdb_config_count(); i < n; ++i) {
      const char* flag = nullptr;
      const char* description = nullptr;
      if (duckdb_get_config_flag(i, &flag, &description) == DuckDBSuccess && flag != nullptr) {
        names.insert(base::ToLowerASCII(flag));
      }
    }
    return names;
  }();
  return known.contains(base::ToLowerASCII(name));
}

base::Result<void> exec(duckdb_connection con, std::string_view sql) {
  // The error text belongs to the result, and a failed query's result must be destroyed too, so it
  // has an owner before the query runs.
  QueryResult res;
  if (duckdb_query(con, std::string(sql).c_str(), &res.v) == DuckDBError) return DuckFailure(duckdb_result_error(&res.v));
  return {};
}

struct Statement {
  std::vector<Col> cols;
  duckdb_statement_type type = DUCKDB_STATEMENT_TYPE_INVALID;
};

std::vector<Col> readCols(duckdb_prepared_statement p) {
  std::vector<Col> cols;
  const idx_t n = duckdb_prepared_statement_column_count(p);
  cols.reserve(n);
  for (idx_t i = 0; i < n; ++i) {
    Col c;
    c.Name = std::string(DuckText(duckdb_prepared_statement_column_name(p, i)).view());
    c.Type = static_cast<Type>(duckdb_prepared_statement_column_type(p, i));
    // JSON is an alias over VARCHAR in DuckDB, so the type number cannot tell it from plain text;
    // the logical type's alias can.
    LogicalType logical(duckdb_prepared_statement_column_logical_type(p, i));
    c.JSON = DuckText(duckdb_logical_type_get_alias(logical.v)).view() == "JSON";
    cols.push_back(std::move(c));
  }
  return cols;
}

// The statement goes into p, which the caller owns and can run or keep. The error text is read
// while p still holds the failed statement.
base::Result<Statement> prepared(duckdb_connection con, std::string_view sql, Prepared& p) {
  if (duckdb_prepare(con, std::string(sql).c_str(), &p.v) == DuckDBError) {
    return DuckFailure(duckdb_prepare_error(p.v));
  }
  return Statement{readCols(p.v), duckdb_prepared_statement_type(p.v)};
}

base::Result<Statement> columnsAndType(duckdb_connection con, std::string_view sql) {
  Prepared p;
  return prepared(con, sql, p);
}

// A SELECT whose columns are all VARCHAR: its rows are their own strings, so
// it runs as prepared, without the casting wrapper.
bool TextOnly(const Statement& st) {
  if (st.type != DUCKDB_STATEMENT_TYPE_SELECT || st.cols.empty()) return false;
  for (const Col& c : st.cols) {
    if (c.Type != Type::kVarchar) return false;
  }
  return true;
}

// A column count is not enough to tell: DuckDB gives an INSERT one column with the count of
// changed rows.
bool ReturnsRows(duckdb_statement_type t) {
  switch (t) {
    case DUCKDB_STATEMENT_TYPE_SELECT: case DUCKDB_STATEMENT_TYPE_EXPLAIN: case DUCKDB_STATEMENT_TYPE_EXECUTE:
    case DUCKDB_STATEMENT_TYPE_PRAGMA: case DUCKDB_STATEMENT_TYPE_CALL: case DUCKDB_STATEMENT_TYPE_RELATION:
    case DUCKDB_STATEMENT_TYPE_LOGICAL_PLAN:
      return true;
    default:
      return false;
  }
}

// One chunk's string columns: per column its records and its validity mask
// (null when every row is valid).
struct ChunkView {
  idx_t rows = 0;
  std::vector<const void*> data;
  std::vector<std::uint64_t*> validity;

  bool IsNull(std::size_t col, idx_t row) const {
    return validity[col] != nullptr && !duckdb_validity_row_is_valid(validity[col], row);
  }
};

// A running streamed query whose n columns are all strings.
class Stream {
 public:
  static base::Result<std::unique_ptr<Stream>> Start(duckdb_connection con, const std::string& sql, std::size_t n) {
    auto s = std::unique_ptr<Stream>(new Stream(n));
    if (duckdb_prepare(con, sql.c_str(), &s->p_.v) == DuckDBError) return DuckFailure(duckdb_prepare_error(s->p_.v));
    if (auto ran = s->run(s->p_.v); !ran) return std::unexpected(ran.error());
    return s;
  }
  // A run of a statement prepared by the caller, who keeps it beyond the run.
  static base::Result<std::unique_ptr<Stream>> Of(duckdb_prepared_statement p, std::size_t n) {
    // p_ stays empty here, so the end of the stream leaves the caller's statement alone. That
    // statement must outlive the stream.
    auto s = std::unique_ptr<Stream>(new Stream(n));
    if (auto ran = s->run(p); !ran) return std::unexpected(ran.error());
    return s;
  }

  // on_rows sees each chunk before it is destroyed, after_chunk runs once it
  // is; a failure of either ends the stream and is returned, as is the
  // query's own failure part-way.
  template <class OnRows, class AfterChunk>
  base::Result<void> Each(OnRows&& on_rows, AfterChunk&& after_chunk) {
    for (;;) {
      duckdb_data_chunk raw = duckdb_fetch_chunk(res_.v);
      // A null chunk means either the end or a failure; the result's error after the loop tells
      // which.
      if (raw == nullptr) break;
      {
        // The inner block destroys the chunk before after_chunk runs, so a writer that waits does
        // not hold its memory, and no pointer on_rows saw may be used later.
        Chunk chunk(raw);
        view_.rows = duckdb_data_chunk_get_size(chunk.v);
        for (std::size_t i = 0; i < view_.data.size(); ++i) {
          duckdb_vector v = duckdb_data_chunk_get_vector(chunk.v, i);
          view_.data[i] = duckdb_vector_get_data(v);
          view_.validity[i] = duckdb_vector_get_validity(v);
        }
        if (auto r = on_rows(view_); !r) return r;
      }
      if (auto r = after_chunk(); !r) return r;
    }
    const char* err = duckdb_result_error(&res_.v);
    if (err != nullptr && *err != '\0') return DuckFailure(err);
    return {};
  }

 private:
  explicit Stream(std::size_t n) {
    view_.data.resize(n);
    view_.validity.resize(n);
  }
  base::Result<void> run(duckdb_prepared_statement p) {
    if (duckdb_execute_prepared_streaming(p, &res_.v) == DuckDBError) return DuckFailure(duckdb_result_error(&res_.v));
    return {};
  }

  // Members are destroyed from the last up, so the result goes before the statement it came from.
  Prepared p_;
  QueryResult res_;
  ChunkView view_;
};

base::Result<void> NoWork() { return {}; }

base::Result<detail::Sample> streamRows(duckdb_connection con, const std::string& wrapped, std::size_t n) {
  auto stream = Stream::Start(con, wrapped, n);
  if (!stream) return std::unexpected(stream.error());
  detail::Sampler sampler;
  BoxRow row;
  auto r = (*stream)->Each(
      [&](const ChunkView& v) -> base::Result<void> {
        for (idx_t i = 0; i < v.rows; ++i) {
          // Add hands back an empty row for the first 43 and a dropped one afterwards, whose
          // strings keep their storage. The resize makes room in the first case and changes
          // nothing in the second.
          row.resize(n);
          for (std::size_t c = 0; c < n; ++c) {
            if (v.IsNull(c, i)) {
              row[c] = "NULL";
            } else {
              row[c] = StringAt(v.data[c], i);
            }
          }
          row = sampler.Add(std::move(row));
        }
        return {};
      },
      NoWork);
  if (!r) return std::unexpected(r.error());
  return std::move(sampler).Finish();
}

base::Result<detail::Sample> materialiseRows(duckdb_connection con, std::string_view sql, std::size_t n) {
  QueryResult res;
  if (duckdb_query(con, std::string(sql).c_str(), &res.v) == DuckDBError) return DuckFailure(duckdb_result_error(&res.v));
  const idx_t rows = duckdb_row_count(&res.v);
  const idx_t have = duckdb_column_count(&res.v);
  detail::Sampler sampler;
  for (idx_t i = 0; i < rows; ++i) {
    BoxRow row(n);
    for (std::size_t c = 0; c < n && c < have; ++c) {
      row[c] = duckdb_value_is_null(&res.v, c, i) ? "NULL" : std::string(DuckText(duckdb_value_varchar(&res.v, c, i)).view());
    }
    sampler.Add(std::move(row));
  }
  return std::move(sampler).Finish();
}

base::Result<std::vector<std::string>> sqlTypeNames(duckdb_connection con, std::string_view sql) {
  QueryResult res;
  // The line break before the parenthesis keeps a line comment at the end of the query from
  // swallowing it.
  const std::string describe = fmt::format("DESCRIBE ({}\n)", detail::TrimQuery(sql));
  if (duckdb_query(con, describe.c_str(), &res.v) == DuckDBError) return DuckFailure(duckdb_result_error(&res.v));
  std::vector<std::string> names;
  if (duckdb_column_count(&res.v) < 2) return names;
  for (idx_t i = 0, rows = duckdb_row_count(&res.v); i < rows; ++i) {
    // Column 1 of DESCRIBE is the type with its parameters, such as DECIMAL(18,3), which the type
    // number does not carry.
    names.emplace_back(DuckText(duckdb_value_varchar(&res.v, 1, i)).view());
  }
  return names;
}

bool RightAligned(Type t) {
  switch (t) {
    case Type::kTinyInt: case Type::kSmallInt: case Type::kInteger: case Type::kBigInt: case Type::kUTinyInt:
    case Type::kUSmallInt: case Type::kUInteger: case Type::kUBigInt: case Type::kFloat: case Type::kDouble:
    case Type::kHugeInt: case Type::kDecimal: case Type::kUHugeInt:
      return true;
    default:
      return false;
  }
}

duckdb_appender AsAppender(void* a) { return static_cast<duckdb_appender>(a); }

std::unexpected<base::Error> AppenderFailure(duckdb_appender a) {
  duckdb_error_data e = duckdb_appender_error_data(a);
  // Built before the destroy call, because the message belongs to e.
  auto failure = DuckFailure(duckdb_error_data_message(e));
  duckdb_destroy_error_data(&e);
  return failure;
}

// Writes the rows of a started stream of string columns as JSON rows.
base::Result<void> writeRows(Stream& stream, const std::vector<Col>& cols, const Writer& out) {
  const std::size_t n = cols.size();
  const detail::RowWriter writer(cols);
  std::vector<std::string_view> texts(n);
  // A plain array, because vector<bool> packs bits and cannot be seen as a span of bool.
  const auto nulls = std::make_unique<bool[]>(n);
  // Goes out before the first row is fetched. A query that fails part-way therefore returns its
  // error after the writer has already seen some output, unlike QueryBox.
  if (auto w = out("["); !w) return w;
  std::string buf;
  buf.reserve(kBufferRoom);
  bool first = true;
  auto r = stream.Each(
      [&](const ChunkView& v) -> base::Result<void> {
        for (idx_t i = 0; i < v.rows; ++i) {
          for (std::size_t c = 0; c < n; ++c) {
            nulls[c] = v.IsNull(c, i);
            texts[c] = nulls[c] ? std::string_view() : StringAt(v.data[c], i);
          }
          // The separator comes before each row but the first, so a result without rows gives "["
          // and "]\n", and two rows have a single ",\n" between them.
          if (!first) buf += ",\n";
          first = false;
          writer.Append(buf, texts, {nulls.get(), n});
        }
        return {};
      },
      [&]() -> base::Result<void> {
        if (buf.size() < kHandOn) return {};
        auto w = out(buf);
        buf.clear();
        return w;
      });
  if (!r) return r;
  buf += "]\n";
  return out(buf);
}

// QueryJSON of the statement sql prepared as p.
base::Result<void> runPrepared(duckdb_connection con, std::string_view sql, Prepared& p, const Statement& st,
                               const Writer& out) {
  if (st.cols.empty() || !ReturnsRows(st.type)) {
    if (auto r = exec(con, sql); !r) return r;
    return out("[]\n");
  }
  // Text columns run p itself; others need a second prepare, of the casting query. In the first
  // case the stream only borrows p, which the caller keeps until the rows are written.
  auto stream = TextOnly(st) ? Stream::Of(p.v, st.cols.size()) : Stream::Start(con, CastSQL(sql, st.cols), st.cols.size());
  if (!stream) return std::unexpected(stream.error());
  return writeRows(**stream, st.cols, out);
}

}  // namespace

void SetOpenHook(OpenHook hook) { open_hook.store(hook); }

base::Result<void> Appender::Check(bool failed) {
  if (failed) return AppenderFailure(AsAppender(a_));
  return {};
}

// Passes the length along, so v needs no terminator and may hold zero bytes.
base::Result<void> Appender::Varchar(std::string_view v) {
  return Check(duckdb_append_varchar_length(AsAppender(a_), v.data(), v.size()) == DuckDBError);
}
base::Result<void> Appender::BigInt(std::int64_t v) {
  return Check(duckdb_append_int64(AsAppender(a_), v) == DuckDBError);
}
base::Result<void> Appender::Double(double v) { return Check(duckdb_append_double(AsAppender(a_), v) == DuckDBError); }
base::Result<void> Appender::Boolean(bool v) { return Check(duckdb_append_bool(AsAppender(a_), v) == DuckDBError); }
base::Result<void> Appender::Null() { return Check(duckdb_append_null(AsAppender(a_)) == DuckDBError); }
base::Result<void> Appender::EndRow() { return Check(duckdb_appender_end_row(AsAppender(a_)) == DuckDBError); }
base::Result<void> Appender::Flush() { return Check(duckdb_appender_flush(AsAppender(a_)) == DuckDBError); }

DB::DB(std::unique_ptr<Handles> h) : h_(std::move(h)) {}

DB::~DB() { Close(); }

base::Result<std::unique_ptr<DB>> DB::Open(const std::map<std::string, std::string>& settings) {
  Config cfg;
  if (duckdb_create_config(&cfg.v) == DuckDBError) return base::Errorf("duckdb: create_config failed");
  auto set = [&](const std::string& name, const std::string& value) -> base::Result<void> {
    if (!KnownSetting(name) || duckdb_set_config(cfg.v, name.c_str(), value.c_str()) == DuckDBError) {
      return base::Errorf("duckdb: rejected config {}={}", name, value);
    }
    return {};
  };
  for (const auto& [name, value] : settings) {
    if (auto r = set(name, value); !r) return std::unexpected(r.error());
  }
  // Last, so that no setting of the caller's can bring downloads or loads back.
  for (const char* name : {"autoinstall_known_extensions", "autoload_known_extensions"}) {
    if (auto r = set(name, "false"); !r) return std::unexpected(r.error());
  }

  auto h = std::make_unique<Handles>();
  char* err = nullptr;
  if (duckdb_open_ext(nullptr, &h->db, cfg.v, &err) == DuckDBError) {
    DuckText message(err);
    return base::Errorf("duckdb: open: {}", message.view());
  }
  // Read once, so the test and the call see the same hook. It runs before the connection is made,
  // and since Handles closes nothing by itself, a failure from here on has to close the database
  // by hand.
  if (OpenHook hook = open_hook.load(); hook != nullptr) {
    if (auto r = hook(static_cast<void*>(h->db)); !r) {
      duckdb_close(&h->db);
      return std::unexpected(r.error());
    }
  }
  if (duckdb_connect(h->db, &h->con) == DuckDBError) {
    duckdb_close(&h->db);
    return base::Errorf("duckdb: connect failed");
  }
  return std::unique_ptr<DB>(new DB(std::move(h)));
}

// Waits for mu_, so a running query ends first. A second call finds open_ false and does nothing,
// which lets the destructor call it again.
void DB::Close() {
  std::lock_guard lock(mu_);
  if (!open_) return;
  {
    // Interrupt takes interruptMu_ alone. Clearing open_ under it means an interrupt has either
    // finished before the disconnect or finds the DB closed, and so never touches a freed
    // connection.
    std::lock_guard guard(interruptMu_);
    open_ = false;
  }
  h_->Forget();
  duckdb_disconnect(&h_->con);
  duckdb_close(&h_->db);
}

// Does not take mu_: the query to be stopped is holding it, and waiting would defeat the call.
void DB::Interrupt() {
  std::lock_guard guard(interruptMu_);
  if (open_) duckdb_interrupt(h_->con);
}

base::Result<void> DB::Exec(const std::vector<std::string>& statements) {
  std::lock_guard lock(mu_);
  if (!open_) return base::Errorf("duckdb: closed");
  for (const std::string& s : statements) {
    if (base::TrimSpace(s).empty()) continue;
    // Stops at the first failure; nothing here undoes the statements before it.
    if (auto r = exec(h_->con, s); !r) return r;
  }
  return {};
}

base::Result<void> DB::QueryJSON(std::string_view sql, bool rows, const Writer& out) {
  std::lock_guard lock(mu_);
  if (!open_) return base::Errorf("duckdb: closed");
  if (!rows) return exec(h_->con, sql);
  Prepared p;
  auto st = prepared(h_->con, sql, p);
  if (!st) return std::unexpected(st.error());
  return runPrepared(h_->con, sql, p, *st, out);
}

base::Result<void> DB::QueryJSONReused(std::string_view sql, const Writer& out) {
  std::lock_guard lock(mu_);
  if (!open_) return base::Errorf("duckdb: closed");
  auto it = h_->reused.find(sql);
  if (it == h_->reused.end()) {
    Prepared p;
    auto st = prepared(h_->con, sql, p);
    if (!st) return std::unexpected(st.error());
    if (!TextOnly(*st)) return runPrepared(h_->con, sql, p, *st, out);
    if (h_->reused.size() >= kReusedMax) h_->Forget();
    // Taking the handle out of p leaves null there, so the end of this block does not destroy the
    // statement now kept in the map.
    it = h_->reused.emplace(std::string(sql), std::pair{std::exchange(p.v, nullptr), std::move(st->cols)}).first;
  }
  const auto& [kept, cols] = it->second;
  auto stream = Stream::Of(kept, cols.size());
  if (!stream) return std::unexpected(stream.error());
  return writeRows(**stream, cols, out);
}

void DB::ForgetReused() {
  std::lock_guard lock(mu_);
  if (open_) h_->Forget();
}

base::Result<void> DB::Append(std::string_view table, const std::function<base::Result<void>(Appender&)>& fill) {
  std::lock_guard lock(mu_);
  if (!open_) return base::Errorf("duckdb: closed");
  duckdb_appender raw = nullptr;
  const std::string name(table);
  // DuckDB makes the appender even when it fails, to hold the message.
  struct Destroy {
    // Points at raw rather than copying it, since the appender is made only after this owner
    // exists. It then covers each return below, the failed create included.
    duckdb_appender* a;
    ~Destroy() { duckdb_appender_destroy(a); }
  } destroy{&raw};
  if (duckdb_appender_create(h_->con, nullptr, name.c_str(), &raw) == DuckDBError) return AppenderFailure(raw);
  Appender appender(raw);
  if (auto r = fill(appender); !r) return r;
  // Closing writes out the rows still buffered and can fail on them, so it is called for its
  // result before the destroy.
  if (duckdb_appender_close(raw) == DuckDBError) return AppenderFailure(raw);
  return {};
}

base::Result<std::string> DB::QueryString(std::string_view sql, bool rows) {
  std::string text;
  auto r = QueryJSON(sql, rows, [&](std::string_view bytes) -> base::Result<void> {
    text += bytes;
    return {};
  });
  // Text gathered before a failure is dropped; with rows false the returned text is empty.
  if (!r) return std::unexpected(r.error());
  return text;
}

base::Result<void> DB::QueryBox(std::string_view sql, const Writer& out) {
  std::lock_guard lock(mu_);
  if (!open_) return base::Errorf("duckdb: closed");
  auto st = columnsAndType(h_->con, sql);
  if (!st) return std::unexpected(st.error());
  const std::size_t n = st->cols.size();
  if (n == 0 || !ReturnsRows(st->type)) return exec(h_->con, sql);

  // An EXPLAIN cannot be wrapped in casts, so it runs as written, and the sampler's two parts are
  // joined again for ExplainRows.
  if (st->type == DUCKDB_STATEMENT_TYPE_EXPLAIN) {
    auto sample = materialiseRows(h_->con, sql, n);
    if (!sample) return std::unexpected(sample.error());
    std::vector<BoxRow> rows = std::move(sample->Head);
    rows.insert(rows.end(), std::make_move_iterator(sample->Tail.begin()),
                std::make_move_iterator(sample->Tail.end()));
    return out(ExplainRows(rows));
  }

  auto names = sqlTypeNames(h_->con, sql);
  std::vector<BoxCol> cols;
  cols.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Col& c = st->cols[i];
    // A failed DESCRIBE is no error here. Its names are used when there is one per column;
    // otherwise the type number gives a plainer one, DECIMAL without its precision for instance.
    const std::string_view name =
        names && names->size() == n ? std::string_view((*names)[i]) : detail::defaultSQLTypeName(c.Type);
    cols.push_back(BoxCol{c.Name, RenderTypeName(c.Type, name), RightAligned(c.Type)});
  }
  auto sample = streamRows(h_->con, detail::boxCastSQL(sql, n), n);
  // The fallback follows any failure of the casting query, so a statement with an error of its own
  // is tried twice and reports the second error.
  if (!sample) sample = materialiseRows(h_->con, sql, n);
  if (!sample) return std::unexpected(sample.error());
  // The one write of a box, made after the rows are read to the end, so a failed query leaves the
  // writer untouched.
  return out(Box(cols, sample->Head, sample->Tail, sample->Total));
}

}  // namespace kestrune::duckexec
