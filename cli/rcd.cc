#include "cli/rcd.h"

#include "cli/generated_values.h"
#include "cli/system.h"
#include "cli/text_template.h"
#include "cli/unit.h"

namespace tess {
namespace {

// Every expansion that becomes a command's arguments is quoted (the
// assignments and the ":" lines split nothing that matters). command_args
// keeps its expansions quoted and unexpanded, because rc.subr evaluates
// "$command $rc_flags $command_args": the paths are expanded then, inside
// double quotes, one word each whatever they hold. Only the extra flags are
// meant to split into words.
constexpr std::string_view kScriptTemplate = R"(#!/bin/sh
#
# tessaline_watch: tessaline, convert images as they change (@marker@).
#
# PROVIDE: tessaline_watch
# REQUIRE: LOGIN FILESYSTEMS
# KEYWORD: shutdown
#
# tessaline_watch_enable (bool):  Set to "YES" to enable. Default: "NO".
# tessaline_watch_config (path):  Default: /usr/local/etc/tessaline/watch.toml
# tessaline_watch_user (user):    Default: www (the web server's user).
# tessaline_watch_flags (str):    Extra options. Default: empty.

. /etc/rc.subr

name="tessaline_watch"
rcvar="tessaline_watch_enable"

load_rc_config $name

: ${tessaline_watch_enable:="NO"}
: ${tessaline_watch_config:="/usr/local/etc/tessaline/watch.toml"}
: ${tessaline_watch_user:="www"}
: ${tessaline_watch_flags:=""}
: ${tessaline_watch_logfile:="/var/log/tessaline-watch.log"}

# daemon(8) runs as root and starts the program as ${_run_as} (-u): the pid file stays root's, so the
# web server's user cannot redirect the signals of `service stop` or newsyslog. rc.subr would run daemon
# itself as ${name}_user (su -m), so that variable is moved aside.
_run_as=${tessaline_watch_user}
unset tessaline_watch_user

# Not ${name}_program: rc.subr takes that variable as the command to run, instead of daemon(8).
# daemon -f: detach from the terminal or ssh session that ran `service … start` (the log still gets -o).
program="@exe@"
pidfile="/var/run/${name}.pid"
procname="/usr/sbin/daemon"
command="/usr/sbin/daemon"
# rc.subr evaluates command_args: the quoted expansions below are made only then, one word each.
command_args="-f -r -u \"\${_run_as}\" -R 5 -P \"\${pidfile}\" -H -o \"\${tessaline_watch_logfile}\" \"\${program}\" --config \"\${tessaline_watch_config}\" ${tessaline_watch_flags}"
start_precmd="${name}_prestart"

tessaline_watch_prestart()
{
	if [ ! -f "${tessaline_watch_config}" ]; then
		err 1 "${tessaline_watch_config} is missing: copy ${tessaline_watch_config}.sample and edit it"
	fi
	# The program runs as ${_run_as} and reopens the log for newsyslog (-H): the log is theirs. The site's
	# directory under /var/db/tessaline is prepared as root.
	if [ ! -e "${tessaline_watch_logfile}" ]; then
		install -m 0640 -o "${_run_as}" /dev/null "${tessaline_watch_logfile}"
	fi
	# rc.subr puts ${name}_flags (as rc_flags) before command_args, among daemon's own options: the
	# flags are the program's and already end command_args.
	rc_flags=""
	"${program}" prepare --config "${tessaline_watch_config}" --user "${_run_as}" --quiet
}

run_rc_command "$1"
)";

// The text inside double quotes of sh: \ " $ and ` escaped.
std::string escape_for_double_quotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> gen_rcd_script(const std::filesystem::path& exe) {
  std::string path = path_display(exe);
  if (auto ok = refuse_control_characters("the executable path", path); !ok) return std::unexpected(ok.error());
  std::string marker = std::string(kServiceFileMarker) + " service install";
  return fill_template(kScriptTemplate, {{"marker", marker}, {"exe", escape_for_double_quotes(path)}});
}

}  // namespace tess
