// The Windows service control manager through the Win32 service API. Each
// call opens the handles it needs with the rights the installation names
// and closes them again; the removal keeps its service handle for the stop,
// the status queries and the deletion.
#include <windows.h>

#include <vector>

#include "service/service_manager.h"
#include "service/win32_text.h"

namespace tess {
namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() { reset(); }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ScHandle& operator=(ScHandle&& other) noexcept {
    reset();
    handle_ = other.handle_;
    other.handle_ = nullptr;
    return *this;
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void reset() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
    handle_ = nullptr;
  }
  SC_HANDLE handle_;
};

DWORD manager_rights(ManagerAccess access) {
  return access == ManagerAccess::Create ? SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE
                                         : SC_MANAGER_CONNECT;
}

ScHandle open_scm(ManagerAccess access) {
  return ScHandle(OpenSCManagerW(nullptr, nullptr, manager_rights(access)));
}

ScHandle open_service(const ScHandle& manager, const std::string& name, DWORD rights) {
  if (!manager) return ScHandle();
  return ScHandle(OpenServiceW(manager.get(), widen_utf8(name).c_str(), rights));
}

std::expected<void, std::string> checked(BOOL ok) {
  if (!ok) return std::unexpected(kWinApiError);
  return {};
}

// The service opened for changing its configuration (and restarting it as
// a failure action, which needs SERVICE_START).
std::expected<void, std::string> change_config2(const std::string& name, DWORD level, void* info) {
  ScHandle manager = open_scm(ManagerAccess::Connect);
  ScHandle service = open_service(manager, name, SERVICE_START | SERVICE_CHANGE_CONFIG);
  if (!service) return std::unexpected(kWinApiError);
  return checked(ChangeServiceConfig2W(service.get(), level, info));
}

class Win32ServiceManager : public ServiceManager {
 public:
  std::expected<void, std::string> open_manager(ManagerAccess access) override {
    if (!open_scm(access)) return std::unexpected(kWinApiError);
    return {};
  }

  std::optional<RegisteredService> query_registration(const std::string& name) override {
    ScHandle manager = open_scm(ManagerAccess::Connect);
    ScHandle service = open_service(manager, name, SERVICE_QUERY_CONFIG);
    if (!service) return std::nullopt;
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) return std::nullopt;
    std::vector<unsigned char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), config, needed, &needed)) return std::nullopt;
    return RegisteredService{narrow_utf16(config->lpBinaryPathName), narrow_utf16(config->lpServiceStartName),
                             config->dwStartType == SERVICE_AUTO_START};
  }

  bool can_open(const std::string& name) override {
    ScHandle manager = open_scm(ManagerAccess::Connect);
    return static_cast<bool>(open_service(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  }

  bool is_running(const std::string& name) override {
    ScHandle manager = open_scm(ManagerAccess::Connect);
    ScHandle service = open_service(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    SERVICE_STATUS status{};
    return service && QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED;
  }

  std::expected<void, std::string> create_service(const ServiceRegistration& r) override {
    ScHandle manager = open_scm(ManagerAccess::Create);
    if (!manager) return std::unexpected(kWinApiError);
    const std::wstring command = widen_utf8(windows_command_line(r.executable, r.args));
    ScHandle service(CreateServiceW(manager.get(), widen_utf8(r.name).c_str(),
                                    widen_utf8(r.display_name).c_str(), SERVICE_START | SERVICE_CHANGE_CONFIG,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, widen_utf8(r.account).c_str(),
                                    nullptr));
    if (!service) return std::unexpected(kWinApiError);
    return {};
  }

  std::expected<void, std::string> change_service(const ServiceRegistration& r) override {
    ScHandle manager = open_scm(ManagerAccess::Create);
    ScHandle service = open_service(manager, r.name, SERVICE_START | SERVICE_CHANGE_CONFIG);
    if (!service) return std::unexpected(kWinApiError);
    const std::wstring command = widen_utf8(windows_command_line(r.executable, r.args));
    // An empty list (two NULs) clears the dependencies; the empty password
    // is that of the built-in account.
    return checked(ChangeServiceConfigW(
        service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, L"\0", widen_utf8(r.account).c_str(), L"", widen_utf8(r.display_name).c_str()));
  }

  std::expected<void, std::string> set_description(const std::string& name,
                                                   const std::string& text) override {
    std::wstring wide = widen_utf8(text);
    SERVICE_DESCRIPTIONW description{wide.data()};
    return change_config2(name, SERVICE_CONFIG_DESCRIPTION, &description);
  }

  std::expected<void, std::string> set_failure_actions(const std::string& name,
                                                       const FailureActions& actions) override {
    std::vector<SC_ACTION> restarts(actions.restarts, SC_ACTION{SC_ACTION_RESTART, actions.restart_delay_ms});
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = actions.reset_period_s;
    failure.lpRebootMsg = nullptr;
    failure.lpCommand = nullptr;
    failure.cActions = static_cast<DWORD>(restarts.size());
    failure.lpsaActions = restarts.data();
    return change_config2(name, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);
  }

  std::expected<void, std::string> set_failure_on_non_crash(const std::string& name) override {
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    return change_config2(name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  }

  std::expected<void, std::string> open_for_removal(const std::string& name) override {
    ScHandle manager = open_scm(ManagerAccess::Connect);
    removal_ = open_service(manager, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!removal_) return std::unexpected(kWinApiError);
    return {};
  }

  void send_stop() override {
    SERVICE_STATUS status{};
    ControlService(removal_.get(), SERVICE_CONTROL_STOP, &status);
  }

  std::expected<bool, std::string> query_stopped() override {
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(removal_.get(), &status)) return std::unexpected(kWinApiError);
    return status.dwCurrentState == SERVICE_STOPPED;
  }

  std::expected<void, std::string> delete_service() override {
    auto deleted = checked(DeleteService(removal_.get()));
    removal_ = ScHandle();
    return deleted;
  }

 private:
  ScHandle removal_;
};

}  // namespace

ServiceManager& system_service_manager() {
  static Win32ServiceManager manager;
  return manager;
}

}  // namespace tess
