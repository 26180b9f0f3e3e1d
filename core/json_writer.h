// A compact JSON object writer: members appended one by one, with no blank
// and no line break, byte for byte as the conversion fingerprint and the
// record serialiser need them. None of the writers can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tess {

struct JsonObjectWriter {
  std::string text = "{";
  bool has_member = false;

  // Closes the object and gives its text.
  std::string finish() &&;
};

// Appends `text` as a JSON string with the standard escapes.
void append_json_string(std::string& out, std::string_view text);

// The member writers: "," unless first, the key, ":", then the value.
void write_json_str_field(JsonObjectWriter& w, std::string_view key, std::string_view value);
// A JSON string, or null when absent.
void write_json_text_entry(JsonObjectWriter& w, std::string_view key,
                           const std::optional<std::string>& value);
void write_json_u32_field(JsonObjectWriter& w, std::string_view key, uint32_t value);
void write_json_u64_entry(JsonObjectWriter& w, std::string_view key, uint64_t value);
void write_json_bool_field(JsonObjectWriter& w, std::string_view key, bool value);
void write_json_f64_field(JsonObjectWriter& w, std::string_view key, double value);
void write_json_f32_field(JsonObjectWriter& w, std::string_view key, float value);
void write_json_str_list_field(JsonObjectWriter& w, std::string_view key,
                               const std::vector<std::string>& values);
// A member whose value is already JSON text.
void write_json_raw_field(JsonObjectWriter& w, std::string_view key, std::string_view json);

}  // namespace tess
