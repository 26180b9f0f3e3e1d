// The Windows service dispatcher as the service entry uses it: hand the
// calling thread to the dispatcher for one service, register the control
// handler, report the service's status. A narrow interface, so that the
// entry's logic runs in tests with a fake.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

namespace tess {

// The values of the service manager's status record and control codes.
namespace win {
inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kNoError = 0;
inline constexpr uint32_t kCallNotImplemented = 120;
}  // namespace win

struct ServiceStatus {
  uint32_t service_type = win::kOwnProcess;
  uint32_t current_state = win::kStopped;
  uint32_t controls_accepted = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 10000;

  bool operator==(const ServiceStatus&) const = default;
};

class ServiceDispatcher {
 public:
  using ControlHandler = std::function<uint32_t(uint32_t control)>;

  virtual ~ServiceDispatcher() = default;
  // Runs the dispatcher for the one service; `service_main` is called on a
  // thread of the dispatcher's. Returns when the service has stopped; the
  // error is the binding's description of the failure.
  virtual std::expected<void, std::string> run(const std::string& name,
                                               std::function<void()> service_main) = 0;
  // False when the handler cannot be registered.
  virtual bool register_handler(const std::string& name, ControlHandler handler) = 0;
  // False when the status cannot be reported.
  virtual bool set_status(const ServiceStatus& status) = 0;
};

// The dispatcher of the build platform; where there is none, run fails.
ServiceDispatcher& system_service_dispatcher();

}  // namespace tess
