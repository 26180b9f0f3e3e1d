/*
 * Shapes what commands print: plain lines, JSON and errors, with OutputMode deciding what appears.
 * print_line and print_json complement each other: under json the first is silent, without it the
 * second is, so a command can call both. parse_json_text reads JSON with a bound on its depth.
 */
#include "cli/output.h"

#include <cstdio>

#include "core/error.h"
#include "core/float_text.h"
#include "core/stream_text.h"

namespace tess {

int report_error(const OutputMode& mode, int exit_code, std::string message) {
  return report_command_error(mode.json, exit_code, message);
}

int report_error_text(const OutputMode& mode, int exit_code, const std::string& message) {
  return report_command_error(mode.json, exit_code, message);
}

void print_line(const OutputMode& mode, const std::string& text) {
  if (mode.json || mode.quiet) return;
  write_line(stdout, text);
}

void print_line_owned(const OutputMode& mode, std::string text) { print_line(mode, text); }

namespace {

// A scalar as compact JSON; floats in the program's own float form.
std::string scalar_json(const Json& value) {
  if (value.is_number_float()) return json_float_text(value.get<double>());
  // The replace handler turns invalid UTF-8 into U+FFFD; the library's default handler would
  // throw.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_pretty(std::string& out, const Json& value, size_t depth) {
  // Empty arrays and objects stay on one line as [] or {}.
  if (!value.is_structured() || value.empty()) {
    out += value.is_structured() ? value.dump() : scalar_json(value);
    return;
  }
  // Members of the outermost value get 2 spaces, those one level down get 4; the closing bracket
  // gets 2 fewer than its members.
  const std::string indent(2 * (depth + 1), ' ');
  out += value.is_object() ? "{\n" : "[\n";
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += indent;
    // Keys get the same escaping as string values.
    if (value.is_object()) out += scalar_json(Json(it.key())) + ": ";
    append_pretty(out, *it, depth + 1);
  }
  out += "\n" + std::string(2 * depth, ' ') + (value.is_object() ? "}" : "]");
}

}  // namespace

std::string pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

void print_json(const OutputMode& mode, const Json& value) {
  if (!mode.json) return;
  write_line(stdout, pretty_json(value));
  std::fflush(stdout);
}

std::optional<Json> parse_json_text(std::string_view text) {
  // append_pretty recurses once per level, so this limit also bounds the stack needed to print a
  // parsed value.
  constexpr int kMaxDepth = 64;
  bool too_deep = false;
  // The parser itself does not recurse; a callback that refuses a value
  // drops it before it is built.
  Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t, Json&) {
        // Once a level beyond 64 is met, the flag stays set and everything later is refused too.
        // It is tested besides is_discarded because dropping an inner value can leave a valid
        // outer one.
        too_deep = too_deep || depth > kMaxDepth;
        return !too_deep;
      },
      false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

Json values_to_json_array(std::vector<Json> values) {
  Json array = Json::array();
  for (Json& value : values) array.push_back(std::move(value));
  return array;
}

Json strings_to_json_array(const std::vector<std::string>& texts) {
  Json array = Json::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

}  // namespace tess
