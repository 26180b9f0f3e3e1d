/*
 * Turns a catalogue entry into a log event, copying its name so that the event owns it, and hands
 * the result to the logger.
 */
#include "core/log/events.h"

#include "core/log/logger.h"

namespace tess {

LogEvent make_log_event(const Event& event, LogFields fields, std::optional<std::string> message) {
  return LogEvent{std::string(event.name), event.level, std::move(fields), std::move(message)};
}

void log_to(Logger& logger, const Event& event, LogFields fields,
            std::optional<std::string> message) {
  logger.log_event(make_log_event(event, std::move(fields), std::move(message)));
}

}  // namespace tess
