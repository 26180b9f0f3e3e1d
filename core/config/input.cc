/*
 * Reads configuration text into an Input, the step before defaults and validation.
 * parse_config_text calls read_input, which parses the TOML and passes the root table to
 * read_input_table; there each key is looked up in kReaders and its reader fills one field. Errors
 * travel back the same way and gain detail: first the span and key, then the source text, and at
 * the end they are rendered into one configuration error.
 */
#include "core/config/input.h"

#include <algorithm>
#include <memory>

#include "core/toml.h"

namespace tess {
namespace {

using ReadStatus = std::expected<void, ReadError>;
using FieldRead = ReadStatus (*)(const toml::Value&, Input&);

TextSpan text_span(toml::Span span) { return {span.begin, span.end}; }

ReadResult<std::string> read_plain_text(const toml::Value& value) { return read_text(value); }

// Reads the value with `Reader` into the field `Field` of the Input.
template <auto Field, auto Reader>
ReadStatus store(const toml::Value& value, Input& input) {
  // Each pair of field and reader makes a separate function with the one signature FieldRead,
  // which lets a single table serve fields of different types. The field is assigned only after a
  // successful read.
  auto read = Reader(value);
  if (!read) return std::unexpected(std::move(read.error()));
  input.*Field = std::move(*read);
  return {};
}

// Ties a top-level key to the function that reads its value and stores it.
struct FieldReader {
  std::string_view key;
  FieldRead read;
};

// In the order of kInputKeys.
constexpr std::array<FieldReader, 39> kReaders = {{
    {"form", store<&Input::form, read_plain_text>},
    {"root", store<&Input::root, read_path_text>},
    {"cache_dir", store<&Input::cache_dir, read_path_text>},
    {"state_dir", store<&Input::state_dir, read_path_text>},
    {"policy", store<&Input::policy, read_enumeration<Policy>>},
    {"min_saving", store<&Input::min_saving, read_f64>},
    {"extensions", store<&Input::extensions, read_text_list>},
    {"exclude", store<&Input::exclude, read_text_list>},
    {"icc", store<&Input::icc, read_enumeration<IccPolicy>>},
    {"max_pixels", store<&Input::max_pixels, read_u64>},
    {"max_frames", store<&Input::max_frames, read_u32>},
    {"min_size", store<&Input::min_size, read_size>},
    {"max_size", store<&Input::max_size, read_size>},
    {"compare_inode", store<&Input::compare_inode, read_bool>},
    {"records", store<&Input::records, read_enumeration<Records>>},
    {"records_map_size_mb", store<&Input::records_map_size_mb, read_usize>},
    {"records_max_readers", store<&Input::records_max_readers, read_u32>},
    {"short_cache", store<&Input::short_cache, read_duration>},
    {"long_cache", store<&Input::long_cache, read_duration>},
    {"jobs", store<&Input::jobs, read_usize>},
    {"min_free", store<&Input::min_free, read_size>},
    {"debug_header", store<&Input::debug_header, read_bool>},
    {"group", store<&Input::group, read_plain_text>},
    {"file_mode", store<&Input::file_mode, read_mode>},
    {"dir_mode", store<&Input::dir_mode, read_mode>},
    {"inventory", store<&Input::inventory, parse_schedule_value>},
    {"settle", store<&Input::settle, read_duration>},
    {"listen", store<&Input::listen, read_plain_text>},
    {"origin", store<&Input::origin, read_plain_text>},
    {"origin_host", store<&Input::origin_host, read_plain_text>},
    {"origin_timeout", store<&Input::origin_timeout, read_duration>},
    {"error_cache", store<&Input::error_cache, read_duration>},
    {"revalidate", store<&Input::revalidate, read_duration>},
    {"admin_token_sha256", store<&Input::admin_token_sha256, read_plain_text>},
    {"background", store<&Input::background, read_enumeration<Background>>},
    {"serve", store<&Input::serve, read_enumeration<Serve>>},
    {"webp", store<&Input::webp, read_input_webp>},
    {"avif", store<&Input::avif, read_input_avif>},
    {"log", store<&Input::log, read_input_log>},
}};

// Runs at compile time through the assertion below, so a misspelt key or two swapped rows in
// kReaders stop the build. Add a new key at the same position in both tables.
constexpr bool readers_follow_key_order() {
  for (size_t i = 0; i < kReaders.size(); ++i) {
    if (kReaders[i].key != kInputKeys[i]) return false;
  }
  return true;
}
static_assert(readers_follow_key_order());

// Lists the accepted keys in table order, so the message for "x" begins: unknown field `x`,
// expected one of `form`, `root`, `cache_dir`.
std::string unknown_key_message(std::string_view key) {
  std::string message = "unknown field `" + std::string(key) + "`, expected one of ";
  for (size_t i = 0; i < kInputKeys.size(); ++i) {
    if (i > 0) message += ", ";
    message += "`" + std::string(kInputKeys[i]) + "`";
  }
  return message;
}

// Gives a pointer into the constant table, valid for the whole run, or null for a key that is not
// known.
const FieldReader* find_reader(std::string_view key) {
  auto it = std::find_if(kReaders.begin(), kReaders.end(),
                         [key](const FieldReader& reader) { return reader.key == key; });
  return it == kReaders.end() ? nullptr : &*it;
}

// Everything up to the last character that is not Unicode white space.
std::string_view trim_end(std::string_view text) {
  std::string_view trimmed = trim_unicode(text);
  // An empty view need not point into text, and the subtraction below would then be meaningless.
  if (trimmed.empty()) return {};
  // Adds the start of the trimmed part to its length, which keeps leading space. If "  ab \n" is
  // trimmed to "ab", the start is 2 and the length 2, so the first four characters stay.
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

ReadResult<Input> read_input_table(const toml::Value& root) {
  // A key missing from the table leaves its field as Input initialises it.
  Input input;
  for (const auto& [key, entry] : root.table()) {
    const FieldReader* reader = find_reader(key);
    if (reader == nullptr) {
      // An unknown key is marked at the key itself, a bad value at the value. Either one ends the
      // reading, so a single error is reported at a time.
      return std::unexpected(read_error(unknown_key_message(key), text_span(entry.key_span)));
    }
    if (auto read = reader->read(entry.value, input); !read) {
      return std::unexpected(std::move(read.error()).at(text_span(entry.value.span())).under(key));
    }
  }
  return input;
}

ReadResult<Input> read_input(std::string_view text) {
  // The error may outlive the caller's view, so it shares ownership of a copy of the text its
  // spans refer to.
  auto attached = std::make_shared<const std::string>(text);
  auto document = toml::parse(text);
  if (!document) {
    ReadError error = read_error(std::move(document.error().message), text_span(document.error().span));
    error.text = std::move(attached);
    return std::unexpected(std::move(error));
  }
  auto input = read_input_table(*document);
  // read_input_table sees only parsed values and cannot supply the text, so it is added here, as
  // it is for parse errors above.
  if (!input) input.error().text = std::move(attached);
  return input;
}

Result<Input> parse_config_text(std::string_view text) {
  auto input = read_input(text);
  if (!input) {
    // Rendering needs the attached text to be in place already. Only the end is trimmed, which
    // leaves the layout of the first line alone.
    return std::unexpected(CoreError::configuration(std::string(trim_end(render_read_error(input.error())))));
  }
  // The two result types differ in their error type, so the value is moved out and wrapped anew.
  return std::move(*input);
}

}  // namespace tess
