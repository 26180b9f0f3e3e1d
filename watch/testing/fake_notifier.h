// A notifier for tests: it records the watches asked of it and those it was
// told to remove, fails the directories it is told to fail, and replays
// events through its callback when the test says so, on the test's thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "watch/notify.h"

namespace tess::test {

struct FakeNotifierLog {
  NotifyCallback callback;
  std::vector<std::pair<std::filesystem::path, bool>> watches;  // directory, recursive
  std::map<std::filesystem::path, WatchError> failures;         // directories that fail
  std::map<std::filesystem::path, WatchId> live;                // watches held now
  std::vector<std::filesystem::path> removed;                   // by keep_only, in order
  WatchId next_id = 1;
  bool closed = false;

  void replay(NotifyOutcome outcome) const {
    if (!closed) callback(std::move(outcome));
  }
};

class FakeNotifier final : public Notifier {
 public:
  explicit FakeNotifier(std::shared_ptr<FakeNotifierLog> log) : log_(std::move(log)) {}
  ~FakeNotifier() override { log_->closed = true; }

  std::expected<WatchId, WatchError> watch_root(const std::filesystem::path& root,
                                                bool recursive) override {
    return record(root, recursive);
  }
  std::expected<WatchId, WatchError> watch(const std::filesystem::path& dir) override {
    return record(dir, false);
  }
  void keep_only(std::span<const WatchId> kept) override {
    std::erase_if(log_->live, [&](const auto& watch) {
      if (std::find(kept.begin(), kept.end(), watch.second) != kept.end()) return false;
      log_->removed.push_back(watch.first);
      return true;
    });
  }

 private:
  std::expected<WatchId, WatchError> record(const std::filesystem::path& dir, bool recursive) {
    if (auto failure = log_->failures.find(dir); failure != log_->failures.end()) {
      return std::unexpected(failure->second);
    }
    log_->watches.emplace_back(dir, recursive);
    return log_->live.try_emplace(dir, log_->next_id++).first->second;
  }

  std::shared_ptr<FakeNotifierLog> log_;
};

// An opener that hands out one FakeNotifier reporting into `log`.
inline NotifierOpener fake_notifier_opener(std::shared_ptr<FakeNotifierLog> log) {
  return [log](NotifyCallback callback) -> std::expected<std::unique_ptr<Notifier>, std::string> {
    log->callback = std::move(callback);
    return std::make_unique<FakeNotifier>(log);
  };
}

}  // namespace tess::test
