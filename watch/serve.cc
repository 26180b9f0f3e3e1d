#include "watch/serve.h"

#include <cstdio>

#include "cli/unavailable.h"

namespace tess {

int serve(Config, std::string, std::shared_ptr<Logger>, StopSignal, std::string) {
  std::fprintf(stderr, "error: %s\n", unavailable_message("the watcher").c_str());
  return 1;
}

}  // namespace tess
