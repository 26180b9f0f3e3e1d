/*
 * Builds a JSON object by appending to one string. Each member writer first calls begin_member,
 * which places the comma and the key, and then appends its value; finish() adds the closing brace
 * and hands the text over. Members appear in the order of the calls, and repeated keys are not
 * detected.
 */
#include "core/json_writer.h"

#include "core/float_text.h"

namespace tess {
namespace {

void begin_member(JsonObjectWriter& w, std::string_view key) {
  // has_member separates the first member from later ones, so no comma follows the opening brace.
  if (w.has_member) w.text += ',';
  w.has_member = true;
  append_json_string(w.text, key);
  w.text += ':';
}

}  // namespace

// Callable just on an rvalue, as it moves the text out and leaves the writer spent. Without
// members the result is "{}".
std::string JsonObjectWriter::finish() && {
  text += '}';
  return std::move(text);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would pass for
    // control characters below; unsigned, they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void write_json_str_field(JsonObjectWriter& w, std::string_view key, std::string_view value) {
  begin_member(w, key);
  append_json_string(w.text, value);
}

void write_json_text_entry(JsonObjectWriter& w, std::string_view key,
                           const std::optional<std::string>& value) {
  begin_member(w, key);
  if (value) {
    append_json_string(w.text, *value);
  } else {
    w.text += "null";
  }
}

void write_json_u32_field(JsonObjectWriter& w, std::string_view key, uint32_t value) {
  // Widening loses nothing. The called writer begins the member, so doing it here too would write
  // the key twice.
  write_json_u64_entry(w, key, value);
}

void write_json_u64_entry(JsonObjectWriter& w, std::string_view key, uint64_t value) {
  begin_member(w, key);
  w.text += std::to_string(value);
}

void write_json_bool_field(JsonObjectWriter& w, std::string_view key, bool value) {
  begin_member(w, key);
  w.text += value ? "true" : "false";
}

void write_json_f64_field(JsonObjectWriter& w, std::string_view key, double value) {
  begin_member(w, key);
  // An infinity or NaN becomes null, so the object stays valid JSON.
  w.text += json_float_text(value);
}

void write_json_f32_field(JsonObjectWriter& w, std::string_view key, float value) {
  begin_member(w, key);
  w.text += json_float_text(value);
}

void write_json_str_list_field(JsonObjectWriter& w, std::string_view key,
                               const std::vector<std::string>& values) {
  begin_member(w, key);
  w.text += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) w.text += ',';
    append_json_string(w.text, values[i]);
  }
  w.text += ']';
}

void write_json_raw_field(JsonObjectWriter& w, std::string_view key, std::string_view json) {
  begin_member(w, key);
  // Copied without escaping or checking; the caller must pass one complete JSON value.
  w.text += json;
}

}  // namespace tess
