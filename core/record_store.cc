#include "core/record_store.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "core/config/fingerprint.h"
#include "core/files/directories.h"
#include "core/utf8.h"

namespace fs = std::filesystem;

namespace tess {
namespace {

constexpr unsigned kMaxDatabases = 4;
constexpr mdb_mode_t kFileMode = 0660;  // the state directory's file mode
constexpr int kWriteAttempts = 8;
constexpr int kReadAttempts = 4;
constexpr std::string_view kRecordLayout = "1";

// The records directories open in this process. LMDB's locks are process
// locks: opening the files of an environment that is already open, even
// only to close them again, would release them.
std::mutex registry_mutex;
std::set<std::string> open_dirs;

bool register_dir(const std::string& dir) {
  std::lock_guard lock(registry_mutex);
  return open_dirs.insert(dir).second;
}

void unregister_dir(const std::string& dir) {
  std::lock_guard lock(registry_mutex);
  open_dirs.erase(dir);
}

StoreError lmdb_error(int rc) { return StoreError{mdb_strerror(rc)}; }

CoreError store_failure(int rc) { return core_error_from_store(lmdb_error(rc)); }

CoreError own_failure(std::string text) { return core_error_from_store(StoreError{std::move(text)}); }

uint64_t page_size() {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint64_t>(size) : 4096;
}

// The largest map size LMDB accepts here: a whole number of pages.
uint64_t max_map_size() {
  const uint64_t limit = std::numeric_limits<size_t>::max();
  return limit - limit % page_size();
}

uint64_t initial_map_size(uint64_t mib) {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  return mib > max_map_size() / kMiB ? max_map_size() : mib * kMiB;
}

// Twice the size, saturating; a multiple of the page size stays one.
uint64_t doubled_map_size(uint64_t size) {
  return size > max_map_size() / 2 ? max_map_size() : size * 2;
}

MDB_val as_val(std::string_view text) {
  return MDB_val{text.size(), const_cast<char*>(text.data())};
}

std::string_view as_text(const MDB_val& val) {
  return {static_cast<const char*>(val.mv_data), val.mv_size};
}

}  // namespace

struct StoreEnv {
  explicit StoreEnv(std::string dir) : registered(std::move(dir)) {}
  ~StoreEnv() {
    if (env != nullptr) mdb_env_close(env);
    unregister_dir(registered);
  }
  StoreEnv(const StoreEnv&) = delete;
  StoreEnv& operator=(const StoreEnv&) = delete;

  MDB_env* env = nullptr;
  // Shared by every transaction, exclusive for a change of the map size,
  // which LMDB allows only while the process has no transaction open.
  std::shared_mutex map_lock;
  // Counts the changes of the map size; written under the exclusive side.
  uint64_t generation = 0;
  const std::string registered;
};

// The store's internals for the functions of this file.
struct StoreAccess {
  static StoreEnv& env(const RecordStore& s) { return *s.env_; }
  static MDB_dbi records(const RecordStore& s) { return s.records_; }
  static MDB_dbi info(const RecordStore& s) { return s.info_; }
  static RecordStore make(std::shared_ptr<StoreEnv> env, MDB_dbi records, MDB_dbi info,
                          bool writable) {
    RecordStore store;
    store.env_ = std::move(env);
    store.records_ = records;
    store.info_ = info;
    store.writable_ = writable;
    return store;
  }
};

namespace {

enum class TxnKind { Read, Write };

// Sets a new map size under the exclusive side of the map lock, unless the
// size already changed since the caller's transaction began at `seen`: when
// several writers meet a full map, it is doubled once, not once per writer.
Status change_map_size(StoreEnv& e, uint64_t seen, bool grow) {
  std::unique_lock lock(e.map_lock);
  if (e.generation != seen) return {};
  size_t size = 0;  // 0 adopts the size another process set
  if (grow) {
    MDB_envinfo info{};
    if (const int rc = mdb_env_info(e.env, &info)) return std::unexpected(store_failure(rc));
    size = doubled_map_size(info.me_mapsize);
  }
  if (const int rc = mdb_env_set_mapsize(e.env, size)) return std::unexpected(store_failure(rc));
  ++e.generation;
  return {};
}

// Runs `body` in a transaction of its own, retrying after the map was
// doubled (a write that found it full) or adopted (another process grew it).
// `body` returns an LMDB code; a write is committed when it returns success.
template <typename Body>
Status run_txn(const RecordStore& store, TxnKind kind, std::string_view exhausted, Body&& body) {
  StoreEnv& e = StoreAccess::env(store);
  const int attempts = kind == TxnKind::Write ? kWriteAttempts : kReadAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    uint64_t seen = 0;
    int rc = 0;
    {
      std::shared_lock lock(e.map_lock);
      seen = e.generation;
      MDB_txn* txn = nullptr;
      rc = mdb_txn_begin(e.env, nullptr, kind == TxnKind::Read ? MDB_RDONLY : 0, &txn);
      if (rc == MDB_SUCCESS) {
        rc = body(txn);
        if (rc == MDB_SUCCESS && kind == TxnKind::Write) {
          rc = mdb_txn_commit(txn);  // frees the transaction, also on failure
        } else {
          mdb_txn_abort(txn);
        }
      }
    }
    if (rc == MDB_SUCCESS) return {};
    const bool full = rc == MDB_MAP_FULL && kind == TxnKind::Write;
    if (!full && rc != MDB_MAP_RESIZED) return std::unexpected(store_failure(rc));
    if (Status changed = change_map_size(e, seen, full); !changed) return changed;
  }
  return std::unexpected(own_failure(std::string(exhausted)));
}

Status refuse_read_only(const RecordStore& store) {
  if (store.writable()) return {};
  return std::unexpected(own_failure("store was opened read-only"));
}

// Creates the file when it is missing, with the state directory's mode, so
// that LMDB finds it; an existing file is left as it is.
void precreate(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) return;
  (void)apply_mode_and_group(fd, file, kFileMode, std::nullopt);
  ::close(fd);
}

// An LMDB failure while opening the environment, naming its directory.
CoreError open_failure(int rc, const fs::path& dir) {
  return own_failure(lmdb_error(rc).text + " (" + dir.string() + ")");
}

// Claims the directory for this process before any of its files is opened.
Result<std::shared_ptr<StoreEnv>> claim_dir(const fs::path& dir) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(dir, ec);
  std::string key = (ec ? dir : canonical).string();
  if (!register_dir(key)) {
    return std::unexpected(
        own_failure("the record store " + dir.string() + " is already open in this process"));
  }
  return std::make_shared<StoreEnv>(std::move(key));
}

// Opens the claimed directory's environment with the store's settings.
Status open_env(StoreEnv& env, const Config& config, const fs::path& dir, unsigned flags) {
  if (const int rc = mdb_env_create(&env.env)) {
    env.env = nullptr;
    return std::unexpected(open_failure(rc, dir));
  }
  int rc = mdb_env_set_mapsize(env.env, initial_map_size(config.records_map_size_mb));
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxreaders(env.env, config.records_max_readers);
  if (rc == MDB_SUCCESS) rc = mdb_env_set_maxdbs(env.env, kMaxDatabases);
  if (rc == MDB_SUCCESS) rc = mdb_env_open(env.env, dir.c_str(), MDB_NOTLS | flags, kFileMode);
  if (rc != MDB_SUCCESS) return std::unexpected(open_failure(rc, dir));
  return {};
}

}  // namespace

CoreError core_error_from_store(StoreError error) {
  return CoreError::record_database(std::move(error.text));
}

fs::path records_dir(const fs::path& state_dir) { return state_dir / "records"; }

Result<RecordStore> open_record_store(const Config& config) {
  const fs::path dir = records_dir(config.state_dir);
  if (Status made = create_dirs(dir, state_dir_options()); !made) return std::unexpected(made.error());
  auto env = claim_dir(dir);
  if (!env) return std::unexpected(env.error());
  precreate(dir / "data.mdb");
  precreate(dir / "lock.mdb");
  if (Status opened = open_env(**env, config, dir, 0); !opened) return std::unexpected(opened.error());

  MDB_txn* txn = nullptr;
  if (const int rc = mdb_txn_begin((*env)->env, nullptr, 0, &txn)) {
    return std::unexpected(open_failure(rc, dir));
  }
  MDB_dbi records = 0;
  MDB_dbi info = 0;
  int rc = mdb_dbi_open(txn, "records", MDB_CREATE, &records);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "info", MDB_CREATE, &info);
  MDB_val layout_key = as_val("layout");
  MDB_val value{};
  if (rc == MDB_SUCCESS) {
    rc = mdb_get(txn, info, &layout_key, &value);
    if (rc == MDB_NOTFOUND) {
      MDB_val layout = as_val(kRecordLayout);
      const std::string fingerprint = conversion_fingerprint(config);
      MDB_val conversion_key = as_val("conversion");
      MDB_val conversion = as_val(fingerprint);
      rc = mdb_put(txn, info, &layout_key, &layout, 0);
      if (rc == MDB_SUCCESS) rc = mdb_put(txn, info, &conversion_key, &conversion, 0);
    }
  }
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    return std::unexpected(open_failure(rc, dir));
  }
  if ((rc = mdb_txn_commit(txn))) return std::unexpected(open_failure(rc, dir));
  return StoreAccess::make(std::move(*env), records, info, true);
}

Result<std::optional<RecordStore>> open_record_store_read_only(const Config& config) {
  const fs::path dir = records_dir(config.state_dir);
  struct stat st {};
  if (::stat((dir / "data.mdb").c_str(), &st) != 0) {
    // Only a store that is not there is no store; one that cannot be looked
    // at is an error the caller reports.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<RecordStore>();
    return std::unexpected(CoreError::io((dir / "data.mdb").string(), errno));
  }
  // Opening a FIFO for reading would wait for a writer forever.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(CoreError::io_message((dir / "data.mdb").string(), "not a regular file"));
  }
  auto env = claim_dir(dir);
  if (!env) return std::unexpected(env.error());
  if (Status opened = open_env(**env, config, dir, MDB_RDONLY); !opened) {
    return std::unexpected(opened.error());
  }
  MDB_txn* txn = nullptr;
  if (const int rc = mdb_txn_begin((*env)->env, nullptr, MDB_RDONLY, &txn)) {
    return std::unexpected(open_failure(rc, dir));
  }
  MDB_dbi records = 0;
  MDB_dbi info = 0;
  int rc = mdb_dbi_open(txn, "records", 0, &records);
  if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, "info", 0, &info);
  if (rc != MDB_SUCCESS) {
    mdb_txn_abort(txn);
    if (rc == MDB_NOTFOUND) return std::optional<RecordStore>();
    return std::unexpected(open_failure(rc, dir));
  }
  // Committed so that the database handles stay valid for the environment.
  if ((rc = mdb_txn_commit(txn))) return std::unexpected(open_failure(rc, dir));
  return std::optional<RecordStore>(StoreAccess::make(std::move(*env), records, info, false));
}

Status put_record(const RecordStore& store, std::string_view key, const Record& record) {
  if (Status allowed = refuse_read_only(store); !allowed) return allowed;
  const std::string encoded = encode_record(record);
  return run_txn(store, TxnKind::Write, "map could not be grown", [&](MDB_txn* txn) {
    MDB_val k = as_val(key);
    MDB_val v = as_val(encoded);
    return mdb_put(txn, StoreAccess::records(store), &k, &v, 0);
  });
}

Result<std::optional<Record>> get_record(const RecordStore& store, std::string_view key) {
  std::optional<Record> record;
  Status read = run_txn(store, TxnKind::Read, "map kept growing during the read", [&](MDB_txn* txn) {
    MDB_val k = as_val(key);
    MDB_val v{};
    const int rc = mdb_get(txn, StoreAccess::records(store), &k, &v);
    if (rc == MDB_NOTFOUND) return MDB_SUCCESS;
    if (rc == MDB_SUCCESS) record = decode_record(as_text(v));  // unreadable: no record
    return rc;
  });
  if (!read) return std::unexpected(read.error());
  return record;
}

Result<bool> delete_record(const RecordStore& store, std::string_view key) {
  if (Status allowed = refuse_read_only(store); !allowed) return std::unexpected(allowed.error());
  bool found = false;
  Status deleted = run_txn(store, TxnKind::Write, "map could not be grown", [&](MDB_txn* txn) {
    MDB_val k = as_val(key);
    const int rc = mdb_del(txn, StoreAccess::records(store), &k, nullptr);
    found = rc == MDB_SUCCESS;
    return rc == MDB_NOTFOUND ? MDB_SUCCESS : rc;
  });
  if (!deleted) return std::unexpected(deleted.error());
  return found;
}

Result<std::vector<std::string>> list_record_keys(const RecordStore& store) {
  std::vector<std::string> keys;
  bool bad_key = false;
  Status listed = run_txn(store, TxnKind::Read, "map kept growing during the read", [&](MDB_txn* txn) {
    keys.clear();
    MDB_cursor* cursor = nullptr;
    int rc = mdb_cursor_open(txn, StoreAccess::records(store), &cursor);
    if (rc != MDB_SUCCESS) return rc;
    MDB_val k{};
    MDB_val v{};
    for (rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == MDB_SUCCESS;
         rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      if (!is_valid_utf8(as_text(k))) {
        bad_key = true;
        break;
      }
      keys.emplace_back(as_text(k));
    }
    mdb_cursor_close(cursor);
    return rc == MDB_NOTFOUND || bad_key ? MDB_SUCCESS : rc;
  });
  if (!listed) return std::unexpected(listed.error());
  if (bad_key) return std::unexpected(own_failure("a record key is not valid UTF-8"));
  return keys;
}

Result<uint64_t> count_records(const RecordStore& store) {
  uint64_t count = 0;
  Status counted = run_txn(store, TxnKind::Read, "map kept growing during the read", [&](MDB_txn* txn) {
    MDB_stat stat{};
    const int rc = mdb_stat(txn, StoreAccess::records(store), &stat);
    count = stat.ms_entries;
    return rc;
  });
  if (!counted) return std::unexpected(counted.error());
  return count;
}

void set_outcome(Record& record, VariantFormat format, Outcome outcome) {
  (format == VariantFormat::Webp ? record.webp : record.avif) = std::move(outcome);
}

}  // namespace tess
