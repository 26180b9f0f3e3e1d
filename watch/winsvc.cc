/*
 * Refuses to run as a service, leaving the configuration unread.
 */
#include "watch/winsvc.h"

#include "cli/unavailable.h"

namespace tess {

std::expected<void, std::string> run_as_service(LoadedConfig) {
  return std::unexpected(unavailable_message("service run"));
}

}  // namespace tess
