// Builds a site's Config from the parsed root table: the form check, the keys
// that only another form reads, the paths resolved against the file's
// directory, and every default by form and platform; validation runs last.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "core/config/input.h"
#include "core/error.h"
#include "core/platform.h"

namespace tess {

enum class KeyKind : uint8_t {
  Text = 0, Path = 1, Boolean = 2, Integer = 3, Float = 4, List = 5, Duration = 6, Size = 7, Mode = 8
};

// Which forms read a key.
enum class KeyOwner : uint8_t { Every = 0, Watch = 1, Server = 2, Proxy = 3, Php = 4 };

struct ConfigKey {
  std::string_view key;  // dotted for the keys of a section ("log.keep")
  KeyKind kind;
  KeyOwner owner;
};

// Every key a file may set except `form`, in table order.
extern const std::array<ConfigKey, 45> kConfigKeys;

// The form's name in messages: the proxy mode is named "server".
std::string_view form_name(Form form);

// The dotted names of the keys the file sets, in byte order.
std::vector<std::string> list_present_keys(const Input& input);

// `file_dir` is the configuration file's directory, already absolute; of
// `dirs` only state_base and platform are read.
Result<Config> build_config(Form tool_form, Input input, const std::filesystem::path& file_dir,
                            const PlatformDirs& dirs);

}  // namespace tess
