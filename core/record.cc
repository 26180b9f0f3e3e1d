#include "core/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_writer.h"

namespace tess {
namespace {

using Json = nlohmann::json;

void write_i64_field(JsonObjectWriter& w, std::string_view key, int64_t value) {
  write_json_raw_field(w, key, std::to_string(value));
}

void write_opt_u64_field(JsonObjectWriter& w, std::string_view key, std::optional<uint64_t> value) {
  write_json_raw_field(w, key, value ? std::to_string(*value) : "null");
}

void write_file_stat_field(JsonObjectWriter& w, std::string_view key, const FileStat& stat) {
  JsonObjectWriter object;
  write_json_u64_entry(object, "size", stat.size);
  write_i64_field(object, "mtime", stat.mtime);
  write_json_u32_field(object, "mtime_nsec", stat.mtime_nsec);
  write_opt_u64_field(object, "inode", stat.inode);
  write_opt_u64_field(object, "device", stat.device);
  write_json_raw_field(w, key, std::move(object).finish());
}

void write_outcome_field(JsonObjectWriter& w, std::string_view key,
                         const std::optional<Outcome>& outcome) {
  if (!outcome) {
    write_json_raw_field(w, key, "null");
    return;
  }
  JsonObjectWriter object;
  write_json_str_field(object, "result", outcome_name(outcome->result));
  if (outcome->result == OutcomeKind::Adopted || outcome->result == OutcomeKind::Rejected) {
    write_json_u64_entry(object, "size", outcome->size);
  } else {
    write_json_str_field(object, "reason", outcome->reason);
  }
  write_json_raw_field(w, key, std::move(object).finish());
}

// Parser callback state that refuses a key of the record, of its source or
// of an outcome given twice; keys of members that are skipped are free. The
// guarded keys are few, so each object's seen keys are bits of one mask.
class DuplicateGuard {
 public:
  bool on_event(int depth, Json::parse_event_t event, const Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      if (depth + 1 < int(seen_.size())) seen_[size_t(depth) + 1] = 0;
    } else if (event == Json::parse_event_t::key) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (depth == 1) parent_ = index_of(kRecord, key);
      const int bit = guarded_bit(depth, key);
      if (bit >= 0) {
        const uint8_t mask = uint8_t(1u << bit);
        if (seen_[size_t(depth)] & mask) duplicate_ = true;
        seen_[size_t(depth)] |= mask;
      }
    }
    return true;
  }
  bool duplicate() const { return duplicate_; }

 private:
  static constexpr std::array<std::string_view, 6> kRecord = {
      "source", "webp", "avif", "converted_at", "notes", "digest"};
  static constexpr std::array<std::string_view, 5> kStat = {"size", "mtime", "mtime_nsec",
                                                            "inode", "device"};
  static constexpr std::array<std::string_view, 3> kOutcome = {"result", "size", "reason"};

  template <size_t N>
  static int index_of(const std::array<std::string_view, N>& keys, std::string_view key) {
    const auto it = std::ranges::find(keys, key);
    return it == keys.end() ? -1 : int(it - keys.begin());
  }

  // The key's bit in its object's mask; -1 for a key that is not guarded.
  int guarded_bit(int depth, std::string_view key) const {
    if (depth == 1) return parent_;
    if (depth != 2) return -1;
    if (parent_ == 0) return index_of(kStat, key);
    if (parent_ == 1 || parent_ == 2) return index_of(kOutcome, key);
    return -1;
  }

  std::array<uint8_t, 3> seen_{};  // by depth; only depths 1 and 2 are guarded
  int parent_ = -1;                // the index in kRecord of the last record key
  bool duplicate_ = false;
};

std::optional<uint64_t> read_u64(const Json& value) {
  if (!value.is_number_unsigned()) {
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint64_t>();
    return std::nullopt;
  }
  return value.get<uint64_t>();
}

std::optional<int64_t> read_i64(const Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An optional member that may also be null: absent in both cases.
const Json* present(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Reads a member that may be missing or null into `out` with `read`; false
// on a bad value.
template <typename T>
bool read_optional(const Json& object, const char* key, std::optional<T> (*read)(const Json&),
                   std::optional<T>& out) {
  const Json* value = present(object, key);
  if (value == nullptr) return true;
  out = read(*value);
  return out.has_value();
}

std::optional<FileStat> read_stat(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* size = member(value, "size");
  const Json* mtime = member(value, "mtime");
  if (size == nullptr || mtime == nullptr) return std::nullopt;
  FileStat stat;
  const auto s = read_u64(*size);
  const auto m = read_i64(*mtime);
  if (!s || !m) return std::nullopt;
  stat.size = *s;
  stat.mtime = *m;
  if (const Json* nsec = member(value, "mtime_nsec")) {
    const auto n = read_u64(*nsec);
    if (!n || *n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    stat.mtime_nsec = static_cast<uint32_t>(*n);
  }
  if (!read_optional(value, "inode", read_u64, stat.inode) ||
      !read_optional(value, "device", read_u64, stat.device)) {
    return std::nullopt;
  }
  return stat;
}

std::optional<Outcome> read_outcome(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* result = member(value, "result");
  if (result == nullptr || !result->is_string()) return std::nullopt;
  for (const OutcomeKind kind : {OutcomeKind::Adopted, OutcomeKind::Rejected,
                                 OutcomeKind::Unsupported, OutcomeKind::Failed}) {
    if (result->get_ref<const std::string&>() != outcome_name(kind)) continue;
    Outcome outcome{kind, 0, {}};
    if (kind == OutcomeKind::Adopted || kind == OutcomeKind::Rejected) {
      const Json* size = member(value, "size");
      const auto s = size == nullptr ? std::nullopt : read_u64(*size);
      if (!s) return std::nullopt;
      outcome.size = *s;
    } else {
      const Json* reason = member(value, "reason");
      if (reason == nullptr || !reason->is_string()) return std::nullopt;
      outcome.reason = reason->get<std::string>();
    }
    return outcome;
  }
  return std::nullopt;
}

std::optional<Record> read_record(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const Json* source = member(value, "source");
  const Json* converted_at = member(value, "converted_at");
  if (source == nullptr || converted_at == nullptr) return std::nullopt;
  Record record;
  const auto stat = read_stat(*source);
  const auto at = read_i64(*converted_at);
  if (!stat || !at) return std::nullopt;
  record.source = *stat;
  record.converted_at = *at;
  if (!read_optional(value, "webp", read_outcome, record.webp) ||
      !read_optional(value, "avif", read_outcome, record.avif)) {
    return std::nullopt;
  }
  if (const Json* notes = member(value, "notes")) {
    if (!notes->is_array()) return std::nullopt;
    for (const Json& note : *notes) {
      if (!note.is_string()) return std::nullopt;
      record.notes.push_back(note.get<std::string>());
    }
  }
  if (const Json* digest = present(value, "digest")) {
    if (!digest->is_string()) return std::nullopt;
    record.digest = digest->get<std::string>();
  }
  return record;
}

}  // namespace

std::string_view outcome_name(OutcomeKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"adopted", "rejected",
                                                             "unsupported", "failed"};
  return kNames[static_cast<size_t>(kind)];
}

std::optional<FileStat> read_file_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileStat stat;
  stat.size = static_cast<uint64_t>(st.st_size);
  if (st.st_mtim.tv_sec >= 0) {
    stat.mtime = st.st_mtim.tv_sec;
    stat.mtime_nsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  } else {
    // Rounded up to whole seconds away from the epoch: -1.5 s gives -2.
    stat.mtime = std::max<int64_t>(st.st_mtim.tv_sec, -std::numeric_limits<int64_t>::max());
  }
  stat.inode = static_cast<uint64_t>(st.st_ino);
  stat.device = static_cast<uint64_t>(st.st_dev);
  return stat;
}

std::chrono::system_clock::time_point to_modified_time(const FileStat& stat) {
  using namespace std::chrono;
  // Clamped to the clock's range, which every file time of the platform lies in.
  constexpr int64_t kLimit = duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  const int64_t secs = std::clamp<int64_t>(stat.mtime, -kLimit, kLimit);
  const system_clock::time_point epoch{};
  if (secs < 0) return epoch - seconds(-secs);
  return epoch + seconds(secs) + duration_cast<system_clock::duration>(nanoseconds(stat.mtime_nsec));
}

std::string encode_record(const Record& record) {
  JsonObjectWriter w;
  w.text.reserve(128);
  write_file_stat_field(w, "source", record.source);
  if (record.webp) write_outcome_field(w, "webp", record.webp);
  if (record.avif) write_outcome_field(w, "avif", record.avif);
  write_i64_field(w, "converted_at", record.converted_at);
  if (!record.notes.empty()) write_json_str_list_field(w, "notes", record.notes);
  if (record.digest) write_json_text_entry(w, "digest", record.digest);
  return std::move(w).finish();
}

std::optional<Record> decode_record(std::string_view bytes) {
  try {
    DuplicateGuard guard;
    const Json value = Json::parse(
        bytes,
        [&guard](int depth, Json::parse_event_t event, Json& parsed) {
          return guard.on_event(depth, event, parsed);
        },
        /*allow_exceptions=*/false);
    if (value.is_discarded() || guard.duplicate()) return std::nullopt;
    return read_record(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tess
