/*
 * Builds a command line that Windows programs split back into the same words, quoting only where
 * needed.
 */
#include "service/service_manager.h"

namespace tess {
namespace {

void append_quoted(std::string& line, const std::string& word) {
  // An empty word needs its quotes, or the argument would vanish.
  if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
    line += word;
    return;
  }
  line += '"';
  size_t backslashes = 0;
  for (char c : word) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stand.
    line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, '\\');
  line += '"';
}

}  // namespace

std::string windows_command_line(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) {
  std::string line;
  append_quoted(line, executable.string());
  for (const std::string& arg : args) {
    line += ' ';
    append_quoted(line, arg);
  }
  return line;
}

}  // namespace tess
