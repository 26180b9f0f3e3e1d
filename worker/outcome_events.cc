/*
 * Turns errors and finished conversions into log events on the converter's logger. For
 * conversions, the timing list drives the output: each timed format that has an outcome in the
 * record gives one event, holding both structured fields and a readable message.
 */
#include "worker/outcome_events.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/log/events.h"
#include "worker/conversion.h"

namespace tess {

namespace {

std::string percent_text(uint64_t before, uint64_t after) {
  // Both sizes become doubles before the subtraction, because unsigned values would wrap when the
  // output is smaller. 2000 to 500 gives "-75.0"; a zero `before` gives "+0.0" instead of a
  // division by zero.
  const double percent =
      before == 0 ? 0.0 : (double(after) - double(before)) / double(before) * 100.0;
  char text[64];
  std::snprintf(text, sizeof text, "%+.1f", percent);
  // A tiny shrink, such as 10000 to 9999, rounds to "-0.0" and is shown as "+0.0".
  return std::string_view(text) == "-0.0" ? "+0.0" : text;
}

std::string join_notes(const std::vector<std::string>& notes) {
  std::string text;
  for (const std::string& note : notes) {
    if (!text.empty()) text += ',';
    text += note;
  }
  return text;
}

}  // namespace

void log_key_error(const Converter& converter, const SourceKey& key, const CoreError& error) {
  // Errors of this kind leave no event here.
  if (error.kind == ErrorKind::CacheBase) return;
  log_to(*converter.logger, events::kFsError,
         {{"path", key.text()}, {"error", fmt_core_error(error)}});
}

void log_store_error(const Converter& converter, const CoreError& error) {
  log_to(*converter.logger, events::kStoreError, {{"error", fmt_core_error(error)}});
}

void log_outcomes(const Converter& converter, const SourceKey& key, const Record& record,
                  const TimingList& timings, bool smallest_rejected) {
  for (const auto& [format, ms] : timings) {
    const auto& outcome = outcome_of(record, format);
    // A timing without a recorded outcome is skipped.
    if (!outcome) continue;
    const std::string name(format_name(format));
    const std::string result(outcome_name(outcome->result));
    LogEvent event = make_log_event(events::kConvertDone);
    std::string message;
    switch (outcome->result) {
      case OutcomeKind::Adopted:
      case OutcomeKind::Rejected: {
        event.with("bytes_before", record.source.size).with("bytes_after", outcome->size);
        message = key.text() + " " + name + "=" + result + " " +
                  std::to_string(record.source.size) + "\u2192" + std::to_string(outcome->size) +
                  " (" + percent_text(record.source.size, outcome->size) + "%) " +
                  std::to_string(ms) + "ms";
        // The flag concerns the AVIF alone, so other formats in the same record get no reason.
        if (format == VariantFormat::Avif && smallest_rejected) {
          const std::string reason = "larger than the webp";
          event.with("reason", reason);
          message += " " + reason;
        }
        if (!record.notes.empty()) message += " notes=" + join_notes(record.notes);
        break;
      }
      case OutcomeKind::Unsupported:
        event.with("reason", outcome->reason);
        message = key.text() + " " + name + "=unsupported " + outcome->reason;
        break;
      case OutcomeKind::Failed:
        // The event started as a finished conversion, so name and level must both be replaced for
        // a failure.
        event.name = events::kConvertFailed.name;
        event.level = events::kConvertFailed.level;
        event.with("error", outcome->reason);
        message = key.text() + " " + name + "=failed " + outcome->reason;
        break;
    }
    event.with("path", key.text()).with("format", name).with("outcome", result).with("ms", ms);
    // Notes become a field for every outcome, while the message text carries them only for adopted
    // and rejected ones.
    if (!record.notes.empty()) event.with("notes", LogValue(record.notes));
    event.message = std::move(message);
    converter.logger->log_event(std::move(event));
  }
}

}  // namespace tess
