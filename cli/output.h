// The printers every command shares: the output mode, error reports, text
// lines and pretty-printed JSON on the standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tess {

using Json = nlohmann::ordered_json;

struct OutputMode {
  bool json = false;   // one JSON document instead of text lines
  bool quiet = false;  // no informational lines on the terminal
};

// Writes "error: MESSAGE" to stderr and, under json, the one-line object
// {"error":…,"exit_code":…} to stdout; returns exit_code.
int report_error(const OutputMode& mode, int exit_code, std::string message);
int report_error_text(const OutputMode& mode, int exit_code, const std::string& message);

// Writes the text and a line feed to stdout unless json or quiet is set.
void print_line(const OutputMode& mode, const std::string& text);
void print_line_owned(const OutputMode& mode, std::string text);

// The value pretty-printed with two-space indents, keys in insertion order,
// floats in the program's JSON float form, invalid UTF-8 replaced.
std::string pretty_json(const Json& value);
// Writes pretty_json and a line feed to stdout, only under json.
void print_json(const OutputMode& mode, const Json& value);

// The one JSON value the text holds (white space around it allowed), or none
// when it is not valid JSON or nests deeper than any file the program writes:
// copying or printing such a value would recurse once per level.
std::optional<Json> parse_json_text(std::string_view text);

Json values_to_json_array(std::vector<Json> values);
Json strings_to_json_array(const std::vector<std::string>& texts);

}  // namespace tess
