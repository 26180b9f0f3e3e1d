/*
 * Reads the WebP, AVIF and log sections into records of optional members, driven by one table of
 * fields for each record. A shared template walks the section's value and calls the matching
 * field's reader, which converts the value and stores it. The first failure ends the reading and
 * discards the record. Members that the section does not mention stay unset.
 */
#include "core/config/sections.h"

#include <array>

#include "core/toml.h"

namespace tess {
namespace {

// One key of a section: its name and how its value is stored in the record.
template <typename Record>
struct Field {
  std::string_view key;
  // A plain function pointer, so the table entries must be lambdas without captures.
  ReadResult<void> (*read)(Record& record, const toml::Value& value);
};

// Reads a value with `reader` into the optional member `slot`.
template <typename T, typename Reader>
ReadResult<void> store(std::optional<T>& slot, const toml::Value& value, Reader reader) {
  // The slot is written only on success; a refused value leaves it as it was.
  auto result = reader(value);
  if (!result) return std::unexpected(std::move(result.error()));
  slot = std::move(*result);
  return {};
}

// A section given as a table is read by key, as an array by place.
template <typename Record, size_t N>
ReadResult<Record> read_section(const toml::Value& value, std::string_view struct_name,
                                std::string_view key_list, const std::array<Field<Record>, N>& fields) {
  Record record;
  // The list of accepted keys in this message is written by hand at each call of read_section, so
  // a new field has to be added both to its table and to that list.
  const auto unknown = [&](std::string_view key, TextSpan span) {
    return std::unexpected(read_error("unknown field `" + std::string(key) + "`, expected " +
                                          std::string(key_list),
                                      span));
  };
  if (value.kind() == toml::Kind::Table) {
    // With several faults, the first in the table's own order is reported, which need not be the
    // order in the file.
    for (const auto& [key, entry] : value.table()) {
      const Field<Record>* field = nullptr;
      for (const auto& f : fields) {
        if (f.key == key) field = &f;
      }
      // The error points at the key, not at its value, and gets no key path of its own.
      if (field == nullptr) return unknown(key, entry.key_span);
      auto read = field->read(record, entry.value);
      // The value's range applies only if the reader has not set a narrower one. The key is added
      // here because the field's reader does not know it.
      if (!read) return std::unexpected(std::move(read.error()).at(entry.value.span()).under(key));
    }
    return record;
  }
  if (value.kind() == toml::Kind::Array) {
    const toml::Array& elements = value.array();
    // Missing elements leave their members unset, and surplus ones are ignored without a look:
    // `[75, true, 1]` reads like `[75, true]`.
    for (size_t i = 0; i < elements.size() && i < N; ++i) {
      auto read = fields[i].read(record, elements[i]);
      if (!read) return std::unexpected(std::move(read.error()).at(elements[i].span()));
    }
    return record;
  }
  // A date-time is refused like a table whose one key is kDateTimeName, so the message speaks of
  // an unknown field and not of a wrong type.
  if (value.is_date_time()) return unknown(toml::kDateTimeName, value.span());
  return std::unexpected(invalid_type(value, struct_name));
}

// The order of entries is also the order of places in the array form: `[75, true]` sets quality
// and then lossless_png. Swapping entries would change what such arrays mean. The same holds for
// the tables below.
const std::array<Field<InputWebp>, 2> kWebpFields = {{
    {"quality", [](InputWebp& r, const toml::Value& v) { return store(r.quality, v, read_f32); }},
    {"lossless_png", [](InputWebp& r, const toml::Value& v) { return store(r.lossless_png, v, read_bool); }},
}};

const std::array<Field<InputAvif>, 3> kAvifFields = {{
    {"preset", [](InputAvif& r, const toml::Value& v) { return store(r.preset, v, read_enumeration<AvifPreset>); }},
    {"quality", [](InputAvif& r, const toml::Value& v) { return store(r.quality, v, read_u32); }},
    {"threads", [](InputAvif& r, const toml::Value& v) { return store(r.threads, v, read_u32); }},
}};

const std::array<Field<InputLog>, 5> kLogFields = {{
    {"level", [](InputLog& r, const toml::Value& v) { return store(r.level, v, read_enumeration<LogLevel>); }},
    {"format", [](InputLog& r, const toml::Value& v) { return store(r.format, v, read_enumeration<LogFormat>); }},
    {"file", [](InputLog& r, const toml::Value& v) {
       return store(r.file, v, [](const toml::Value& x) { return read_text(x); });
     }},
    {"max_size_mb", [](InputLog& r, const toml::Value& v) { return store(r.max_size_mb, v, read_u64); }},
    {"keep", [](InputLog& r, const toml::Value& v) { return store(r.keep, v, read_u32); }},
}};

}  // namespace

ReadResult<InputWebp> read_input_webp(const toml::Value& value) {
  return read_section(value, "struct InputWebp", "`quality` or `lossless_png`", kWebpFields);
}

ReadResult<InputAvif> read_input_avif(const toml::Value& value) {
  return read_section(value, "struct InputAvif", "one of `preset`, `quality`, `threads`", kAvifFields);
}

ReadResult<InputLog> read_input_log(const toml::Value& value) {
  return read_section(value, "struct InputLog", "one of `level`, `format`, `file`, `max_size_mb`, `keep`",
                      kLogFields);
}

}  // namespace tess
