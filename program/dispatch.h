// The program's main routine: parses the command line, loads the site's
// configuration, runs the chosen command (without one, the watcher) and
// reports a failed command.
#pragma once

namespace tess {

// The process exit code, 0..255.
int dispatch_command(int argc, char** argv);

// A command's result as a process exit code: below 0 gives 0, above 255 gives 255.
int clamp_exit_code(int code);

}  // namespace tess
