/*
 * Holds the keyword tables behind the configuration enums and the lookup from text to index. The
 * templates parse_keyword and keyword reach a table through keywords_of and convert between index
 * and enum value by a plain cast. The order of each table is therefore part of its meaning and
 * must match the numbering in the enum.
 */
#include "core/config/enums.h"

#include <array>

namespace tess {
namespace {

// Swapping two entries still compiles, but "webp" would then be read as another policy and values
// would be written back under the wrong keyword.
constexpr std::array<std::string_view, 3> kPolicy = {"webp", "avif", "smallest"};
constexpr std::array<std::string_view, 2> kIccPolicy = {"keep", "convert-to-srgb"};
// Shared by Records and Background, which both number Auto as 0 and Off as 1.
constexpr std::array<std::string_view, 2> kAutoOff = {"auto", "off"};
constexpr std::array<std::string_view, 3> kAvifPreset = {"balanced", "compact", "fast"};
constexpr std::array<std::string_view, 4> kLogLevel = {"error", "warn", "info", "debug"};
constexpr std::array<std::string_view, 2> kLogFormat = {"text", "json"};
constexpr std::array<std::string_view, 2> kServe = {"php", "direct"};

// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string keyword_list(std::span<const std::string_view> keywords) {
  const auto tick = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  if (keywords.size() == 2) return tick(keywords[0]) + " or " + tick(keywords[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (i > 0) out += ", ";
    out += tick(keywords[i]);
  }
  return out;
}

}  // namespace

template <> std::span<const std::string_view> keywords_of<Policy>() { return kPolicy; }
template <> std::span<const std::string_view> keywords_of<IccPolicy>() { return kIccPolicy; }
template <> std::span<const std::string_view> keywords_of<Records>() { return kAutoOff; }
template <> std::span<const std::string_view> keywords_of<AvifPreset>() { return kAvifPreset; }
template <> std::span<const std::string_view> keywords_of<LogLevel>() { return kLogLevel; }
template <> std::span<const std::string_view> keywords_of<LogFormat>() { return kLogFormat; }
template <> std::span<const std::string_view> keywords_of<Background>() { return kAutoOff; }
template <> std::span<const std::string_view> keywords_of<Serve>() { return kServe; }

std::expected<uint8_t, std::string> parse_keyword_index(std::span<const std::string_view> keywords,
                                                        std::string_view text) {
  // The match is exact, so "WebP" is not "webp". The index fits in uint8_t because the tables hold
  // at most four entries.
  for (size_t i = 0; i < keywords.size(); ++i) {
    if (keywords[i] == text) return static_cast<uint8_t>(i);
  }
  // For "x" as an IccPolicy the text ends in: expected `keep` or `convert-to-srgb`.
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected " +
                         keyword_list(keywords));
}

}  // namespace tess
