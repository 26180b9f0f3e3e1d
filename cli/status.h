// The status command: counts and savings, unconverted images, free space and
// the last inventory of a site, as text lines or one JSON object.
#pragma once

#include <optional>
#include <string>

#include "cli/output.h"
#include "core/config/load.h"

namespace tess {

// An extra member of the status object, such as the watcher's state.
struct StatusSection {
  std::string name;
  Json value;
};

// Prints the status (the watcher's wording when `watcher`); a failure met on
// the way is reported here and its exit code given, else 0.
int print_status(const OutputMode& mode, bool watcher, const LoadedConfig& loaded,
                 const std::optional<StatusSection>& section);

}  // namespace tess
