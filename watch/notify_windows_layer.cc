// The Windows notifier's completions (ReadDirectoryChangesW on root, watching
// the whole tree) turned into events. The record layout and the codes are the
// documented ones; the names here are our own.
#include <cstring>

#include "core/utf8.h"
#include "watch/notify.h"

namespace tess {
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kActionAdded = 1;
constexpr uint32_t kActionRemoved = 2;
constexpr uint32_t kActionModified = 3;
constexpr uint32_t kActionRenamedOldName = 4;
constexpr uint32_t kActionRenamedNewName = 5;
constexpr uint32_t kErrorNotifyEnumDir = 1022;  // the changes did not fit: enumerate again
constexpr size_t kRecordHeader = 12;            // next offset, action, name length

// Puts the value together from single bytes, lowest first, so the record needs no alignment and
// the host's byte order plays no part: 0C 00 00 00 gives 12. The caller must have checked that
// four bytes follow the offset.
uint32_t read_u32(std::span<const std::byte> bytes, size_t offset) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= std::to_integer<uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

EventKind kind_of(uint32_t action) {
  switch (action) {
    case kActionAdded:
      return EventKind::Create;
    case kActionRemoved:
      return EventKind::Remove;
    case kActionModified:
      return EventKind::Modify;
    case kActionRenamedOldName:
    case kActionRenamedNewName:
      return EventKind::Rename;
    default:
      return EventKind::Other;
  }
}

// UTF-16LE code units as UTF-8; a lone surrogate becomes U+FFFD.
std::string utf8_of_utf16le(std::span<const std::byte> bytes) {
  std::string out;
  const auto unit = [&](size_t i) {
    return std::to_integer<char32_t>(bytes[2 * i]) | std::to_integer<char32_t>(bytes[2 * i + 1])
                                                         << 8;
  };
  // An odd last byte would be left out here; decode_directory_changes turns odd name lengths away
  // before calling.
  const size_t count = bytes.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    char32_t c = unit(i);
    // The test of i + 1 comes before unit(i + 1) is read, so a high surrogate at the very end
    // falls through to the replacement branch instead of reading past the name.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra step of i then
      // skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacementChar;
    }
    append_utf8(out, c);
  }
  return out;
}

// The record's name ("\"-separated, relative to root) as a path below root.
fs::path path_of(const fs::path& root, std::span<const std::byte> name) {
  fs::path path = root;
  std::string part;
  // Splitting after the conversion to UTF-8 is sound: the bytes of a multi-byte character are all
  // 0x80 or above, so none can be mistaken for a separator.
  for (char c : utf8_of_utf16le(name)) {
    if (c == '\\' || c == '/') {
      // Empty parts are skipped, since appending one would leave a trailing separator on the path.
      // An empty name gives root itself.
      if (!part.empty()) path /= part;
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) path /= part;
  return path;
}

}  // namespace

std::vector<NotifyOutcome> decode_directory_changes(const fs::path& root, uint32_t error,
                                                    std::span<const std::byte> records) {
  std::vector<NotifyOutcome> events;
  // Success with no bytes also means that changes were lost, so both cases ask for a rescan
  // instead of reporting a failure.
  if (error == kErrorNotifyEnumDir || (error == 0 && records.empty())) {
    NotifyEvent rescan;
    rescan.needs_rescan = true;
    events.push_back(std::move(rescan));
    return events;
  }
  if (error != 0) {
    events.push_back(
        std::unexpected("the notifier failed (system error " + std::to_string(error) + ")"));
    return events;
  }
  // Events decoded before a malformed record are kept; the error is added after them and ends the
  // decoding.
  for (size_t offset = 0;;) {
    if (records.size() - offset < kRecordHeader) {
      events.push_back(std::unexpected(std::string("a change record does not fit its buffer")));
      return events;
    }
    const uint32_t next = read_u32(records, offset);
    const uint32_t action = read_u32(records, offset + 4);
    const uint32_t name_length = read_u32(records, offset + 8);
    // Comparing with what is left avoids a sum that could overflow. The header check above keeps
    // the subtraction from wrapping: with 28 bytes left, a name may take up to 16.
    if (name_length > records.size() - offset - kRecordHeader || name_length % 2 != 0) {
      events.push_back(std::unexpected(std::string("a change record does not fit its buffer")));
      return events;
    }
    NotifyEvent event;
    event.kind = kind_of(action);
    event.paths.push_back(path_of(root, records.subspan(offset + kRecordHeader, name_length)));
    events.push_back(std::move(event));
    if (next == 0) return events;
    // Keeps offset within the buffer, which the subtraction at the top of the loop relies on. A
    // next equal to the rest passes here, and the header check then reports the missing record.
    if (next > records.size() - offset) {
      events.push_back(std::unexpected(std::string("a change record does not fit its buffer")));
      return events;
    }
    offset += next;
  }
}

}  // namespace tess
