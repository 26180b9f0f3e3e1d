/*
 * Adjusts its by-value copy of the configuration before building the logger from it.
 */
#include "program/start_logger.h"

namespace tess {

std::shared_ptr<Logger> start_logger(Config config, bool quiet) {
  if (quiet && !config.log.file) config.log.level = LogLevel::Error;
  return new_logger("watch", config, StderrSink{});
}

}  // namespace tess
