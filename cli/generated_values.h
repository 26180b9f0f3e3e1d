// Checks on the values that generated texts (web-server rules, the unit, the
// rc.d script) embed, so that a path or prefix can never change what the text
// does: a line feed would end a comment and start a directive, a blank or a
// "$" would split or expand a directive's argument.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tess {

// Refuses a text holding a control character (C0, DEL or C1); the message
// names the value as `what` and shows the text with its escapes.
std::expected<void, std::string> refuse_control_characters(std::string_view what, std::string_view text);

// Refuses a URL path (a cache prefix, the base of the root) that holds
// anything but ASCII letters and digits, "-", ".", "_", "~", "/" or
// non-ASCII text: every other character has a meaning in some server's
// configuration syntax. `what` names the value, `server` the syntax.
std::expected<void, std::string> refuse_url_syntax(std::string_view what, std::string_view text,
                                                   std::string_view server);

}  // namespace tess
