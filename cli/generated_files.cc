/*
 * Sends generated texts to files in a directory, or to the standard output as JSON or plain text.
 * A given directory wins over json, which then just silences the progress lines; quiet does not
 * hold back text on the standard output.
 */
#include "cli/generated_files.h"

#include <fcntl.h>

#include <cstdio>
#include <system_error>

#include "cli/system.h"
#include "core/files/whole_file.h"
#include "core/stream_text.h"

namespace tess {
namespace {

void print_raw(const std::string& text) { write_text(stdout, text); }

}  // namespace

std::expected<void, CommandFailure> write_generated_files(
    const std::optional<std::filesystem::path>& out_dir, const OutputMode& mode,
    std::vector<GeneratedFile> files) {
  if (out_dir) {
    std::error_code error;
    std::filesystem::create_directories(*out_dir, error);
    if (error) {
      return std::unexpected(
          CommandFailure{path_display(*out_dir) + ": " + os_error_text(error.value()), 1});
    }
    // Files go out in order with no rollback: those written before a failure stay.
    for (const GeneratedFile& file : files) {
      std::filesystem::path target = *out_dir / file.name;
      // A link planted at the name (in a shared directory such as /tmp) would
      // turn the write of a root-run gen into the truncation of its target.
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(target, error))) {
        return std::unexpected(CommandFailure{
            path_display(target) + ": a symbolic link, which gen does not write through (remove it, or choose "
                                   "another --out)",
            1});
      }
      // O_NOFOLLOW covers a link that appears between the check above and the open; O_TRUNC
      // replaces the content of an existing file.
      if (Status written = write_file_bytes(target, O_CREAT | O_TRUNC | O_NOFOLLOW, 0644, file.text); !written) {
        return std::unexpected(CommandFailure{path_display(target) + ": " + written.error().message, 1});
      }
      print_line(mode, "wrote " + path_display(target));
    }
    return {};
  }
  if (mode.json) {
    std::vector<Json> objects;
    // Taken by mutable reference so that the strings can be moved out; files is not read
    // afterwards.
    for (GeneratedFile& file : files) {
      Json object;
      object["name"] = std::move(file.name);
      object["text"] = std::move(file.text);
      objects.push_back(std::move(object));
    }
    print_json(mode, values_to_json_array(std::move(objects)));
    return {};
  }
  if (files.size() == 1) {
    print_raw(files.front().text);
  } else {
    for (size_t i = 0; i < files.size(); ++i) {
      // After a text that ends in a line feed, this one makes the blank line between sections.
      if (i > 0) print_raw("\n");
      print_raw("# ---- " + files[i].name + " ----\n");
      print_raw(files[i].text);
    }
  }
  std::fflush(stdout);
  return {};
}

}  // namespace tess
