// What is known of one original: its identity on disk (FileStat), the result
// of each variant format (Outcome) and the Record kept for it in the record
// store, with the compact JSON text the store holds and its reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct FileStat {
  uint64_t size = 0;
  int64_t mtime = 0;        // whole seconds since the Unix epoch; negative before it
  uint32_t mtime_nsec = 0;  // 0 for a time before the epoch
  std::optional<uint64_t> inode;
  std::optional<uint64_t> device;
  bool operator==(const FileStat&) const = default;
};

enum class OutcomeKind : uint8_t { Adopted = 0, Rejected = 1, Unsupported = 2, Failed = 3 };

// The result of one format for one original, tagged by `result`.
struct Outcome {
  OutcomeKind result = OutcomeKind::Failed;
  uint64_t size = 0;   // Adopted, Rejected: the variant's length in bytes
  std::string reason;  // Unsupported, Failed

  static Outcome adopted(uint64_t size) { return {OutcomeKind::Adopted, size, {}}; }
  static Outcome rejected(uint64_t size) { return {OutcomeKind::Rejected, size, {}}; }
  static Outcome unsupported(std::string reason) {
    return {OutcomeKind::Unsupported, 0, std::move(reason)};
  }
  static Outcome failed(std::string reason) { return {OutcomeKind::Failed, 0, std::move(reason)}; }
  bool operator==(const Outcome&) const = default;
};

// "adopted", "rejected", "unsupported" or "failed".
std::string_view outcome_name(OutcomeKind kind);

struct Record {
  FileStat source;
  std::optional<Outcome> webp;
  std::optional<Outcome> avif;
  int64_t converted_at = 0;  // seconds since the Unix epoch
  std::vector<std::string> notes;
  std::optional<std::string> digest;  // SHA-256 of the original, lower-case hex
  bool operator==(const Record&) const = default;
};

// The identity of a regular file, links followed; none for anything else or
// any failure of the file system.
std::optional<FileStat> read_file_stat(const std::filesystem::path& path);
// The identity of the regular file open on a descriptor; none for anything else.
std::optional<FileStat> read_descriptor_stat(int fd);

// The modification time a FileStat describes.
std::chrono::system_clock::time_point to_modified_time(const FileStat& stat);

// The compact JSON text of a record: members with absent values, empty notes
// included, are left out.
std::string encode_record(const Record& record);

// Reads the text of encode_record back; none when it is not a valid record.
std::optional<Record> decode_record(std::string_view bytes);

}  // namespace tess
