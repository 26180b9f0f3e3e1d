#include "worker/converter.h"

namespace tess {

std::filesystem::path site_lock_path(const Config& config) { return config.state_dir / "worker.lock"; }

}  // namespace tess
