#include "program/winsvc.h"

#include <gtest/gtest.h>

#include <thread>

namespace tess {
namespace {

// A dispatcher that runs the service's main function on a thread of its own,
// as the Windows one does, and records the status reports.
class FakeDispatcher : public ServiceDispatcher {
 public:
  std::expected<void, std::string> run(const std::string& name, std::function<void()> service_main) override {
    if (!started_by_manager) return std::unexpected("IO error in winapi call");
    names.push_back(name);
    std::thread(std::move(service_main)).join();
    return {};
  }
  bool register_handler(const std::string& name, ControlHandler control) override {
    names.push_back(name);
    if (!registration_works) return false;
    handler = std::move(control);
    return true;
  }
  bool set_status(const ServiceStatus& status) override {
    reports.push_back(status);
    return false;  // a failed report is ignored
  }

  bool started_by_manager = true;
  bool registration_works = true;
  ControlHandler handler;
  std::vector<std::string> names;
  std::vector<ServiceStatus> reports;
};

class ServiceEntryTest : public ::testing::Test {
 protected:
  ServiceEntryTest() {
    loaded_.config_path = "C:\\ProgramData\\tessaline\\watch.toml";
    loaded_.config.jobs = 3;
  }
  ServiceEntry entry(ServeFunction serve) { return {&dispatcher_, std::move(serve), &stored_}; }

  LoadedConfig loaded_;
  FakeDispatcher dispatcher_;
  StoredConfig stored_;
};

TEST_F(ServiceEntryTest, StopWhileIdleReportsRunningThenStopped) {
  std::string seen_config, seen_version;
  uint32_t seen_jobs = 0;
  auto ran =
      run_as_service_with(loaded_, entry([&](Config config, std::string config_text, std::shared_ptr<Logger>,
                                             StopSignal stop, std::string version) {
                            seen_config = config_text;
                            seen_version = version;
                            seen_jobs = config.jobs;
                            EXPECT_EQ(dispatcher_.reports, std::vector<ServiceStatus>{running_status()});
                            EXPECT_EQ(dispatcher_.handler(win::kControlStop), 0u);
                            EXPECT_TRUE(stop.stop->load());
                            return 0;
                          }));
  ASSERT_TRUE(ran);
  EXPECT_EQ(seen_config, "C:\\ProgramData\\tessaline\\watch.toml");
  EXPECT_EQ(seen_version, "1.0.1");
  EXPECT_EQ(seen_jobs, 3u);
  EXPECT_EQ(dispatcher_.names, (std::vector<std::string>{"tessaline-watch", "tessaline-watch"}));
  EXPECT_EQ(dispatcher_.reports, (std::vector<ServiceStatus>{running_status(), stopped_status(0)}));
}

TEST_F(ServiceEntryTest, StatusRecords) {
  const ServiceStatus running = running_status();
  EXPECT_EQ(running.service_type, 0x10u);
  EXPECT_EQ(running.current_state, 4u);
  EXPECT_EQ(running.controls_accepted, 1u | 4u);
  EXPECT_EQ(running.win32_exit_code, 0u);
  EXPECT_EQ(running.checkpoint, 0u);
  EXPECT_EQ(running.wait_hint_ms, 10000u);
  const ServiceStatus stopped = stopped_status(3);
  EXPECT_EQ(stopped.current_state, 1u);
  EXPECT_EQ(stopped.controls_accepted, 0u);
  EXPECT_EQ(stopped.win32_exit_code, 3u);
  EXPECT_EQ(stopped.service_exit_code, 0u);
  EXPECT_EQ(stopped.wait_hint_ms, 10000u);
}

TEST_F(ServiceEntryTest, TheWatchersExitCodeIsReported) {
  ASSERT_TRUE(run_as_service_with(loaded_, entry([](Config, std::string, std::shared_ptr<Logger>, StopSignal,
                                                    std::string) { return 3; })));
  EXPECT_EQ(dispatcher_.reports.back(), stopped_status(3));
}

TEST_F(ServiceEntryTest, ControlAnswers) {
  StopSignal signal;
  struct Case {
    uint32_t control;
    uint32_t answer;
    bool stops;
  };
  for (const Case& c : {Case{win::kControlInterrogate, 0, false}, Case{win::kControlPause, 120, false},
                        Case{0x80, 120, false}, Case{win::kControlShutdown, 0, true}}) {
    EXPECT_EQ(control_handler(signal, dispatcher_, c.control), c.answer) << c.control;
    EXPECT_EQ(signal.stop->load(), c.stops) << c.control;
  }
  EXPECT_TRUE(dispatcher_.reports.empty());
}

// A stop during an inventory ends the process in the abort hook; the manager
// has been told the service stopped with 0 before that.
TEST_F(ServiceEntryTest, StoppedIsReportedBeforeAnAbort) {
  size_t reports_at_abort = 0;
  ASSERT_TRUE(run_as_service_with(
      loaded_, entry([&](Config, std::string, std::shared_ptr<Logger>, StopSignal stop, std::string) {
        stop.abort_hook->hook = [&] { reports_at_abort = dispatcher_.reports.size(); };
        stop.inventory_running->store(true);
        EXPECT_EQ(dispatcher_.handler(win::kControlShutdown), 0u);
        return 0;
      })));
  EXPECT_EQ(reports_at_abort, 2u);
  EXPECT_EQ(dispatcher_.reports[1], stopped_status(0));
}

TEST_F(ServiceEntryTest, NotStartedByTheServiceManager) {
  dispatcher_.started_by_manager = false;
  auto ran = run_as_service_with(loaded_, entry(nullptr));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "not started by the service manager: IO error in winapi call");
}

TEST_F(ServiceEntryTest, NoConfigurationOrNoHandlerReportsNothing) {
  bool served = false;
  auto serve = [&](Config, std::string, std::shared_ptr<Logger>, StopSignal, std::string) {
    served = true;
    return 0;
  };
  service_main(entry(serve));
  EXPECT_TRUE(dispatcher_.names.empty());

  stored_.store(loaded_);
  dispatcher_.registration_works = false;
  service_main(entry(serve));
  EXPECT_FALSE(served);
  EXPECT_TRUE(dispatcher_.reports.empty());
}

TEST(StoredConfig, KeepsTheFirstValue) {
  StoredConfig stored;
  EXPECT_FALSE(stored.get());
  LoadedConfig first, second;
  first.config_path = "first.toml";
  second.config_path = "second.toml";
  stored.store(first);
  stored.store(second);
  EXPECT_EQ(stored.get()->config_path, std::filesystem::path("first.toml"));
}

}  // namespace
}  // namespace tess
