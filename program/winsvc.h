// The Windows service entry: hands the process to the service control
// dispatcher, which runs the watcher until the service manager stops it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/config/load.h"
#include "core/log/logger.h"
#include "service/service_dispatcher.h"
#include "watch/stop_signal.h"

namespace tess {

// Keeps the configuration for the service entry and runs the dispatcher;
// fails with "not started by the service manager: …" outside it.
std::expected<void, std::string> run_as_service(LoadedConfig loaded);

// The configuration handed to the service entry: set at most once, the
// first value kept.
class StoredConfig {
 public:
  void store(LoadedConfig loaded);
  std::optional<LoadedConfig> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<LoadedConfig> loaded_;
};

// What the entry runs: the dispatcher and the watcher's run loop.
using ServeFunction =
    std::function<int(Config, std::string, std::shared_ptr<Logger>, StopSignal, std::string)>;
struct ServiceEntry {
  ServiceDispatcher* dispatcher = nullptr;
  ServeFunction serve;
  StoredConfig* stored = nullptr;
};

std::expected<void, std::string> run_as_service_with(LoadedConfig loaded, const ServiceEntry& entry);

// The service's main function: registers the control handler, reports
// Running, runs the watcher and reports Stopped with its exit code.
void service_main(const ServiceEntry& entry);

// Stop and Shutdown ask the watcher to stop (reporting Stopped first when a
// running inventory makes the stop end the process); Interrogate is answered
// with 0, every other control with 120.
uint32_t control_handler(const StopSignal& signal, ServiceDispatcher& dispatcher, uint32_t control);

ServiceStatus running_status();
ServiceStatus stopped_status(int exit_code);

}  // namespace tess
