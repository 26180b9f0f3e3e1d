#include "program/winsvc.h"

#include "cli/system.h"
#include "program/cli_definition.h"
#include "program/start_logger.h"
#include "watch/serve.h"

namespace tess {
namespace {

StoredConfig& process_config() {
  static StoredConfig stored;
  return stored;
}

}  // namespace

void StoredConfig::store(LoadedConfig loaded) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) loaded_ = std::move(loaded);
}

std::optional<LoadedConfig> StoredConfig::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return loaded_;
}

ServiceStatus running_status() {
  return {win::kOwnProcess, win::kRunning, win::kAcceptStop | win::kAcceptShutdown, 0, 0, 0, 10000};
}

ServiceStatus stopped_status(int exit_code) {
  return {win::kOwnProcess, win::kStopped, 0, static_cast<uint32_t>(exit_code), 0, 0, 10000};
}

std::expected<void, std::string> run_as_service(LoadedConfig loaded) {
  return run_as_service_with(std::move(loaded), {&system_service_dispatcher(), serve, &process_config()});
}

std::expected<void, std::string> run_as_service_with(LoadedConfig loaded, const ServiceEntry& entry) {
  entry.stored->store(std::move(loaded));
  auto ran = entry.dispatcher->run(kServiceName, [entry] { service_main(entry); });
  if (!ran) return std::unexpected("not started by the service manager: " + ran.error());
  return {};
}

void service_main(const ServiceEntry& entry) {
  std::optional<LoadedConfig> loaded = entry.stored->get();
  if (!loaded) return;
  StopSignal signal;
  ServiceDispatcher& dispatcher = *entry.dispatcher;
  if (!dispatcher.register_handler(kServiceName, [signal, &dispatcher](uint32_t control) {
        return control_handler(signal, dispatcher, control);
      })) {
    return;
  }
  (void)dispatcher.set_status(running_status());
  std::shared_ptr<Logger> logger = start_logger(loaded->config, false);
  std::string config_text = loaded->config_path ? path_display(*loaded->config_path) : "";
  int code = entry.serve(std::move(loaded->config), std::move(config_text), std::move(logger), signal,
                         kProgramVersion);
  (void)dispatcher.set_status(stopped_status(code));
}

uint32_t control_handler(const StopSignal& signal, ServiceDispatcher& dispatcher, uint32_t control) {
  switch (control) {
    case win::kControlStop:
    case win::kControlShutdown:
      // A stop during an inventory ends the process at once with exit code 0;
      // the manager hears of it first, or it counts the stop as a failure and
      // restarts the service.
      stop_handler(signal, [&dispatcher] { (void)dispatcher.set_status(stopped_status(0)); });
      return win::kNoError;
    case win::kControlInterrogate:
      return win::kNoError;
    default:
      return win::kCallNotImplemented;
  }
}

}  // namespace tess
