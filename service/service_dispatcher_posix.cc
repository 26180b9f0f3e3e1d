// Unix-like systems have no Windows service dispatcher.
#include "service/service_dispatcher.h"

namespace tess {
namespace {

// Lets the service entry build and run where no dispatcher exists: run drops service_main without
// calling it and returns its error at once, and the other two refuse without keeping anything.
class MissingDispatcher : public ServiceDispatcher {
 public:
  std::expected<void, std::string> run(const std::string&, std::function<void()>) override {
    return std::unexpected("there is no Windows service manager on this system");
  }
  bool register_handler(const std::string&, ControlHandler) override { return false; }
  bool set_status(const ServiceStatus&) override { return false; }
};

}  // namespace

ServiceDispatcher& system_service_dispatcher() {
  static MissingDispatcher dispatcher;
  return dispatcher;
}

}  // namespace tess
