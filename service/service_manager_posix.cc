// Unix-like systems have no Windows service manager: every call fails.
#include "service/service_manager.h"

namespace tess {
namespace {

constexpr const char* kMissing = "there is no Windows service manager on this system";

class MissingServiceManager : public ServiceManager {
 public:
  std::expected<void, std::string> open_manager(ManagerAccess) override { return fail(); }
  std::optional<RegisteredService> query_registration(const std::string&) override { return std::nullopt; }
  bool can_open(const std::string&) override { return false; }
  bool is_running(const std::string&) override { return false; }
  std::expected<void, std::string> create_service(const ServiceRegistration&) override { return fail(); }
  std::expected<void, std::string> change_service(const ServiceRegistration&) override { return fail(); }
  std::expected<void, std::string> set_description(const std::string&, const std::string&) override {
    return fail();
  }
  std::expected<void, std::string> set_failure_actions(const std::string&, const FailureActions&) override {
    return fail();
  }
  std::expected<void, std::string> set_failure_on_non_crash(const std::string&) override { return fail(); }
  std::expected<void, std::string> open_for_removal(const std::string&) override { return fail(); }
  void send_stop() override {}
  std::expected<bool, std::string> query_stopped() override { return std::unexpected(kMissing); }
  std::expected<void, std::string> delete_service() override { return fail(); }

 private:
  static std::expected<void, std::string> fail() { return std::unexpected(kMissing); }
};

}  // namespace

ServiceManager& system_service_manager() {
  static MissingServiceManager manager;
  return manager;
}

}  // namespace tess
