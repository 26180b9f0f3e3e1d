// Time zones and instants for tests of local-time schedules.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace tess::test {

// Sets the process's time zone for the scope and restores the one before;
// `installed` is false when the zone is not installed.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone)
      : installed_(zone == "UTC" || std::filesystem::exists("/usr/share/zoneinfo/" + zone)) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", zone.c_str(), 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  bool installed() const { return installed_; }

 private:
  bool installed_;
  std::optional<std::string> before_;
};

// Seconds since the epoch of a UTC date and time.
inline std::time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return ::timegm(&tm);
}

}  // namespace tess::test
