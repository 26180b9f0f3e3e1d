// The Windows service dispatcher: StartServiceCtrlDispatcherW calls the
// service's main function on a thread of its own and the control handler on
// the thread that started it; RegisterServiceCtrlHandlerExW and
// SetServiceStatus talk to the service manager.
#include <windows.h>

#include "service/service_dispatcher.h"
#include "service/win32_text.h"

namespace tess {
namespace {

// The dispatcher's callbacks are plain functions: what they call is kept
// here, set before the dispatcher starts and before the handler is registered.
std::function<void()> g_service_main;
ServiceDispatcher::ControlHandler g_control_handler;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

void WINAPI service_main_entry(DWORD, LPWSTR*) {
  if (g_service_main) g_service_main();
}

DWORD WINAPI control_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  return g_control_handler ? g_control_handler(control) : ERROR_CALL_NOT_IMPLEMENTED;
}

class Win32Dispatcher : public ServiceDispatcher {
 public:
  std::expected<void, std::string> run(const std::string& name, std::function<void()> service_main) override {
    g_service_main = std::move(service_main);
    std::wstring wide = widen_utf8(name);
    SERVICE_TABLE_ENTRYW table[] = {{wide.data(), service_main_entry}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(kWinApiError);
    return {};
  }

  bool register_handler(const std::string& name, ControlHandler handler) override {
    g_control_handler = std::move(handler);
    g_status_handle = RegisterServiceCtrlHandlerExW(widen_utf8(name).c_str(), control_entry, nullptr);
    return g_status_handle != nullptr;
  }

  bool set_status(const ServiceStatus& status) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_exit_code;
    record.dwCheckPoint = status.checkpoint;
    record.dwWaitHint = status.wait_hint_ms;
    return SetServiceStatus(g_status_handle, &record) != FALSE;
  }
};

}  // namespace

ServiceDispatcher& system_service_dispatcher() {
  static Win32Dispatcher dispatcher;
  return dispatcher;
}

}  // namespace tess
