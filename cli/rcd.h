// The FreeBSD rc.d script tessaline_watch: it runs the program under
// daemon(8) as the web server's user and prepares the site as root first.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tess {

// The script for the executable `exe` (written into `program`, escaped for
// double quotes); it holds kServiceFileMarker once, in its third line. Refused
// when the path holds a control character.
std::expected<std::string, std::string> gen_rcd_script(const std::filesystem::path& exe);

}  // namespace tess
