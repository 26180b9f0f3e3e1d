/*
 * Filters events by level, folds repeated failures, formats what remains and delivers it to one
 * sink. The first failure of a kind is written at once; repeats within the window are only
 * counted, and the count comes out with the next such event after the window or with a flush.
 * Three locks split the work: open_mutex_ guards closing, fold_mutex_ the fold table, and
 * sink_mutex_ the output. The "open" methods expect open_mutex_ to be held by their caller.
 */
#include "core/log/logger.h"

#include <cstdio>

#include "core/log/events.h"
#include "core/saturating.h"
#include "core/stream_text.h"

namespace tess {
namespace {

constexpr auto kFoldWindow = std::chrono::seconds(60);

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
};

// Whether `start` lies less than a minute before `now` (and not after it).
bool within_window(WallTime start, WallTime now) {
  // Whole seconds are compared, so 59.9 s is inside the window and 60 s is outside. If the clock
  // is set back before `start`, the window counts as over.
  return now >= start && std::chrono::floor<std::chrono::seconds>(now - start) < kFoldWindow;
}

bool folds(const LogEvent& event) {
  return (event.level == LogLevel::Error || event.level == LogLevel::Warn) &&
         event.find("error") != nullptr;
}

// A directory an event names (`dir`) tells events apart as a path does.
std::string fold_key(const LogEvent& event) {
  const LogValue* path = event.find("path");
  if (path == nullptr) path = event.find("dir");
  std::string key = event.name;
  // JSON text escapes NUL, so the separators cannot occur inside the path or error part. A missing
  // path adds nothing, while an empty one adds two quotes, which keeps the two apart.
  key += '\0';
  if (path != nullptr) key += path->dump(-1, ' ', false, LogValue::error_handler_t::replace);
  key += '\0';
  // Dereferenced without a check: call this only for events that folds() accepts.
  key += event.find("error")->dump(-1, ' ', false, LogValue::error_handler_t::replace);
  return key;
}

void write_stderr(const std::string& line) {
  write_line(stderr, line);
  std::fflush(stderr);
}

uint64_t mib_to_bytes(uint64_t mib) { return saturating_mul(mib, 1048576); }

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Created once, on the first call, even when several threads arrive together.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

void MemoryLines::append(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> MemoryLines::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

Logger::Logger(std::string form, LogFormat format, LogLevel level, LogSink sink,
               std::shared_ptr<const Clock> clock)
    : form_(std::move(form)),
      format_(format),
      level_(level),
      clock_(std::move(clock)),
      sink_(std::move(sink)) {}

bool Logger::log_level_enabled(LogLevel level) const {
  // The sink's kind never changes, so it is read without the sink mutex.
  return level <= level_ && !std::holds_alternative<DiscardSink>(sink_);
}

void Logger::log_event(LogEvent event) {
  if (!log_level_enabled(event.level)) return;
  // Shared, so that threads can log side by side; log_last_event takes the same mutex exclusively
  // and thereby waits for them.
  std::shared_lock open(open_mutex_);
  if (!closed_) log_open_event(std::move(event));
}

void Logger::log_open_event(LogEvent event) {
  const WallTime now = clock_->now();
  if (folds(event)) {
    uint64_t repeated = 0;
    {
      std::lock_guard lock(fold_mutex_);
      auto [it, inserted] = folded_.try_emplace(fold_key(event), FoldEntry{event, now, 0});
      if (!inserted) {
        FoldEntry& entry = it->second;
        // Equal failures at 0, 10 and 20 s write the first and count two. The next one at 61 s is
        // written with repeated=2 and opens a new window.
        if (within_window(entry.window_start, now)) {
          ++entry.count;
          entry.latest = std::move(event);
          return;
        }
        repeated = entry.count;
        entry = FoldEntry{event, now, 0};
      }
    }
    // Done after fold_mutex_ is released, so slow output does not hold up other threads that are
    // folding.
    if (repeated > 0) event.with("repeated", repeated);
  }
  write_log_line(event, now);
}

void Logger::flush_log(bool final) {
  std::shared_lock open(open_mutex_);
  if (!closed_) flush_open_log(final);
}

void Logger::flush_open_log(bool final) {
  const WallTime now = clock_->now();
  std::vector<LogEvent> due;
  {
    std::lock_guard lock(fold_mutex_);
    for (auto it = folded_.begin(); it != folded_.end();) {
      FoldEntry& entry = it->second;
      if (!final && within_window(entry.window_start, now)) {
        ++it;
        continue;
      }
      // A count of zero means that the only event of this window was already written, so the entry
      // is just dropped.
      if (entry.count > 0) {
        due.push_back(std::move(entry.latest));
        due.back().with("repeated", entry.count);
      }
      it = folded_.erase(it);
    }
  }
  // These lines carry the time of the flush, not the time at which the event was logged.
  for (const LogEvent& event : due) write_log_line(event, now);
}

void Logger::log_last_event(LogEvent event) {
  std::unique_lock open(open_mutex_);
  if (closed_) return;
  // Emptying the fold table first writes pending counts ahead of the last event and ensures that
  // this event is not folded into an earlier one. The unlocked variants are called because
  // open_mutex_ is already held here.
  flush_open_log(true);
  if (log_level_enabled(event.level)) log_open_event(std::move(event));
  closed_ = true;
}

void Logger::write_log_line(const LogEvent& event, WallTime time) {
  write_line(event.level, format_log_line(format_, form_, event, time));
}

void Logger::write_line(LogLevel level, const std::string& line) {
  std::lock_guard lock(sink_mutex_);
  std::visit(
      [&](auto& sink) {
        using Kind = std::decay_t<decltype(sink)>;
        if constexpr (std::is_same_v<Kind, StderrSink>) {
          write_stderr(line);
        } else if constexpr (std::is_same_v<Kind, FileSink>) {
          write_to_file(sink, line);
        } else if constexpr (std::is_same_v<Kind, CallbackSink>) {
          if (sink.write) sink.write(level, line);
        } else if constexpr (std::is_same_v<Kind, MemorySink>) {
          if (sink.lines) sink.lines->append(line);
        }
      },
      sink_);
}

// A line that the file does not take goes to the standard error stream, so
// that no event is lost silently; the first such line is preceded by one
// "log.error" line naming the file and the reason.
void Logger::write_to_file(const FileSink& file, const std::string& line) {
  const Status written = append_log_line(file, line);
  if (written) {
    // A successful write arms the notice again, so each new run of failures is announced once. The
    // flag is guarded by sink_mutex_, which write_line holds.
    file_failing_ = false;
    return;
  }
  if (!file_failing_) {
    file_failing_ = true;
    LogEvent notice = make_log_event(events::kLogError);
    notice.with("path", file.path.string())
        .with("error", written.error().message)
        .message = "cannot write the log file " + file.path.string() + ": " +
                   written.error().message + "; events go to the standard error stream";
    // Goes straight to the error stream: logging it the usual way would lock sink_mutex_ again
    // while it is held.
    write_stderr(format_log_line(format_, form_, notice, clock_->now()));
  }
  write_stderr(line);
}

std::shared_ptr<Logger> new_logger(std::string_view program_name, const Config& config,
                                   LogSink terminal) {
  const LogSettings& log = config.log;
  LogSink sink = std::move(terminal);
  // A configured file replaces the given terminal sink; lines do not go to both.
  if (log.file) sink = FileSink{*log.file, mib_to_bytes(log.max_size_mb), log.keep};
  return std::make_shared<Logger>(std::string(program_name), log.format, log.level,
                                  std::move(sink), system_clock());
}

}  // namespace tess
