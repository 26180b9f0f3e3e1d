// The record store of a site: one Record per converted original under its
// relative path key, in an LMDB environment in the state directory with the
// databases "records" and "info". Any thread may use an open store; a full
// map is doubled and the write retried, so no record is lost to growth.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/error.h"
#include "core/layout.h"
#include "core/record.h"

namespace tess {

// A failure of the LMDB layer: LMDB's own text for its error codes, the
// system's text for an I/O error, or the layer's own text.
struct StoreError {
  std::string text;
};

// The record database error that displays the store's text.
CoreError core_error_from_store(StoreError error);

struct StoreEnv;  // the environment and its map lock, shared by the copies of a store

// An open store; copies share the environment. Made only by the two opens.
class RecordStore {
 public:
  bool writable() const { return writable_; }

 private:
  friend struct StoreAccess;
  RecordStore() = default;
  std::shared_ptr<StoreEnv> env_;  // closed when the last copy lets go
  unsigned int records_ = 0;
  unsigned int info_ = 0;
  bool writable_ = false;
};

// The state directory's "records" directory, which holds the environment.
std::filesystem::path records_dir(const std::filesystem::path& state_dir);

// Opens the store for writing, creating the directory, the environment, both
// databases and the "info" entries "layout" and "conversion" when missing.
// A directory already open in this process is refused before any of its
// files is touched.
Result<RecordStore> open_record_store(const Config& config);
// Opens an existing store for reading; none when there is no store yet.
Result<std::optional<RecordStore>> open_record_store_read_only(const Config& config);

// Stores the record under the key, replacing an earlier one.
Status put_record(const RecordStore& store, std::string_view key, const Record& record);
// The record under the key; none when missing or unreadable.
Result<std::optional<Record>> get_record(const RecordStore& store, std::string_view key);
// Deletes the key's record; true when there was one.
Result<bool> delete_record(const RecordStore& store, std::string_view key);
// Every key, in byte order.
Result<std::vector<std::string>> list_record_keys(const RecordStore& store);
Result<uint64_t> count_records(const RecordStore& store);

// Replaces the record's outcome of the format.
void set_outcome(Record& record, VariantFormat format, Outcome outcome);

}  // namespace tess
