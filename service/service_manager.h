// The Windows service control manager as the service installation uses it:
// one narrow interface by service name, so that the Windows plans and their
// decisions are tested on every platform with a fake. Every error is the
// binding's text ("IO error in winapi call" for a failed system call).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess {

// The rights the manager is opened with: Connect (SC_MANAGER_CONNECT) for
// the probes and the removal, Create (with SC_MANAGER_CREATE_SERVICE) for
// the Administrator checks and the registration.
enum class ManagerAccess : uint8_t { Connect, Create };

// What the install writes: a service in its own process, started
// automatically, normal error control, no dependencies, no password.
struct ServiceRegistration {
  std::string name;
  std::string display_name;
  std::filesystem::path executable;
  std::vector<std::string> args;  // the launch arguments
  std::string account;
};

// A registration as the manager reports it.
struct RegisteredService {
  std::string command_line;  // the image path: the executable and the arguments, quoted
  std::string account;
  bool auto_start = false;
};

// The failure actions: restarts after `restart_delay_ms`, the counter reset
// after `reset_period_s`; no reboot message, no command.
struct FailureActions {
  uint32_t restarts = 3;
  uint32_t restart_delay_ms = 5000;
  uint32_t reset_period_s = 86400;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Opens the manager of the local computer and closes it again.
  virtual std::expected<void, std::string> open_manager(ManagerAccess access) = 0;

  // The service's registration (SERVICE_QUERY_CONFIG); none when there is
  // no such service or any step fails.
  virtual std::optional<RegisteredService> query_registration(const std::string& name) = 0;
  // Whether the service can be opened for its status and configuration.
  virtual bool can_open(const std::string& name) = 0;
  // Whether the status query succeeds and the state is anything but stopped.
  virtual bool is_running(const std::string& name) = 0;

  virtual std::expected<void, std::string> create_service(const ServiceRegistration& registration) = 0;
  virtual std::expected<void, std::string> change_service(const ServiceRegistration& registration) = 0;
  virtual std::expected<void, std::string> set_description(const std::string& name,
                                                           const std::string& description) = 0;
  virtual std::expected<void, std::string> set_failure_actions(const std::string& name,
                                                               const FailureActions& actions) = 0;
  // Lets the failure actions apply when the service stops with an error code.
  virtual std::expected<void, std::string> set_failure_on_non_crash(const std::string& name) = 0;

  // Opens the service for stop, status and removal (DELETE | SERVICE_STOP |
  // SERVICE_QUERY_STATUS); the calls below act on what this opened.
  virtual std::expected<void, std::string> open_for_removal(const std::string& name) = 0;
  virtual void send_stop() = 0;
  // True when stopped; an error when the status cannot be queried.
  virtual std::expected<bool, std::string> query_stopped() = 0;
  virtual std::expected<void, std::string> delete_service() = 0;
};

// The manager of the build platform; where there is none, every call fails.
ServiceManager& system_service_manager();

// The command line a registration is stored with: each word quoted by the
// rules with which Windows programs split their command line.
std::string windows_command_line(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args);

}  // namespace tess
