// Small helpers of the commands that install a service and write unit files:
// quoting for unit command lines and shell scripts, path display, nginx
// variant candidates, the default users of a platform.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/layout.h"
#include "core/platform.h"

namespace tess {

// The text with every `byte` replaced by `pair`, in one left-to-right pass.
std::string replace_byte_with_pair(std::string_view text, char byte, std::string_view pair);

// One argument of a systemd unit's command line. Arguments of letters, digits
// and / . _ - : + = , @ stay as they are; any other is double-quoted, with
// backslash and double quote escaped, "%" written "%%" and "$" written "$$"
// (the unit's specifier and variable expansion), and control characters
// written as \xHH, so the program receives the argument unchanged.
std::string quote_shell_arg(std::string_view arg);

// The executable path of a unit's command line: quoted and escaped as above,
// but "$" stays as it is (systemd expands no variables in that word).
std::string quote_unit_executable(std::string_view path);

// One word of a POSIX shell script: safe words as above, any other in single
// quotes, each single quote written '\''.
std::string quote_sh_word(std::string_view word);

// A path as text, with every byte sequence that is not UTF-8 shown as U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The nginx try_files candidates "/<prefix>$uri$tessaline_<format>", in order.
std::vector<std::string> variant_variable_names(const std::vector<VariantFormat>& formats,
                                                std::string_view prefix);

// The web server's usual user on the platform (the default service user).
std::string pick_default_web_user(const PlatformDirs& dirs);

}  // namespace tess
