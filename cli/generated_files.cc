#include "cli/generated_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/system.h"

namespace tess {
namespace {

// Writes the bytes to the file, created or truncated; 0 or the errno.
int write_plain(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : errno;
}

void print_raw(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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
    for (const GeneratedFile& file : files) {
      std::filesystem::path target = *out_dir / file.name;
      if (int os_error = write_plain(target, file.text); os_error != 0) {
        return std::unexpected(CommandFailure{path_display(target) + ": " + os_error_text(os_error), 1});
      }
      print_line(mode, "wrote " + path_display(target));
    }
    return {};
  }
  if (mode.json) {
    std::vector<Json> objects;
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
      if (i > 0) print_raw("\n");
      print_raw("# ---- " + files[i].name + " ----\n");
      print_raw(files[i].text);
    }
  }
  std::fflush(stdout);
  return {};
}

}  // namespace tess
