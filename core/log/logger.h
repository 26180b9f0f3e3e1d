// The process-wide event log: a level filter, folding of repeated errors and
// warnings, and one destination. Any thread may log at any time; a line is
// written whole under the sink mutex, and the fold mutex is never held at
// the same time. The last event closes the log: every event after it is
// dropped, so the line that ends a run is the last one written.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/config/config.h"
#include "core/log/log_event.h"
#include "core/log/log_file.h"
#include "core/log/log_line.h"

namespace tess {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
};

// The system's wall clock.
std::shared_ptr<const Clock> system_clock();

// Lines collected in memory, for embedding the log elsewhere.
class MemoryLines {
 public:
  void append(std::string line);
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct StderrSink {};
struct CallbackSink {
  std::function<void(LogLevel, std::string_view)> write;
};
struct MemorySink {
  std::shared_ptr<MemoryLines> lines;
};
struct DiscardSink {};
using LogSink = std::variant<StderrSink, FileSink, CallbackSink, MemorySink, DiscardSink>;

class Logger {
 public:
  Logger(std::string form, LogFormat format, LogLevel level, LogSink sink,
         std::shared_ptr<const Clock> clock);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Whether an event of this level is written at all.
  bool log_level_enabled(LogLevel level) const;
  // Filters, folds and writes one event. Never fails.
  void log_event(LogEvent event);
  // Writes the folded repeats whose minute is over, or all of them when final.
  void flush_log(bool final);
  // Waits for the events being logged on other threads, writes every folded
  // repeat (a final flush), then the event, and closes the log: the line
  // that ends a run comes after the counts of the repeats held back, and
  // nothing comes after it.
  void log_last_event(LogEvent event);
  // Formats the event and writes it to the sink at the given time.
  void write_log_line(const LogEvent& event, WallTime time);

 private:
  struct FoldEntry {
    LogEvent latest;
    WallTime window_start;
    uint64_t count = 0;
  };
  void log_open_event(LogEvent event);
  void flush_open_log(bool final);
  void write_line(LogLevel level, const std::string& line);
  void write_to_file(const FileSink& file, const std::string& line);

  const std::string form_;
  const LogFormat format_;
  const LogLevel level_;
  const std::shared_ptr<const Clock> clock_;

  // Held shared while an event is logged or the folds are flushed, and
  // exclusively by log_last_event, which sets closed_.
  std::shared_mutex open_mutex_;
  bool closed_ = false;

  std::mutex fold_mutex_;
  std::unordered_map<std::string, FoldEntry> folded_;

  std::mutex sink_mutex_;
  LogSink sink_;
  bool file_failing_ = false;  // the file could not be written; lines go to stderr
};

// The logger of a program: the [log] file when one is configured (max_size_mb
// MiB, saturating, and keep old files), else the terminal sink. Opens nothing.
std::shared_ptr<Logger> new_logger(std::string_view program_name, const Config& config,
                                   LogSink terminal);

}  // namespace tess
