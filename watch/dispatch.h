// The program's main routine: parses the command line, loads the site's
// configuration, runs the chosen command (without one, the watcher) and
// reports a failed command.
#pragma once

namespace tess {

// The process exit code, 0..255.
int dispatch_command(int argc, char** argv);

}  // namespace tess
