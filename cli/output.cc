#include "cli/output.h"

#include <cstdio>

#include "core/error.h"

namespace tess {

int report_error(const OutputMode& mode, int exit_code, std::string message) {
  return report_command_error(mode.json, exit_code, message);
}

int report_error_text(const OutputMode& mode, int exit_code, const std::string& message) {
  return report_command_error(mode.json, exit_code, message);
}

void print_line(const OutputMode& mode, const std::string& text) {
  if (mode.json || mode.quiet) return;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
}

void print_line_owned(const OutputMode& mode, std::string text) { print_line(mode, text); }

std::string pretty_json(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void print_json(const OutputMode& mode, const Json& value) {
  if (!mode.json) return;
  std::string text = pretty_json(value);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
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
