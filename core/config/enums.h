// The configuration's closed keyword lists. Each value is numbered from 0 in
// the order its keyword list gives, and is always written back as its keyword.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tess {

enum class Form : uint8_t { Watch = 0, Batch = 1, Server = 2, Proxy = 3, Php = 4, Apache = 5, Nginx = 6 };

enum class Policy : uint8_t { Webp = 0, Avif = 1, Smallest = 2 };
enum class IccPolicy : uint8_t { Keep = 0, ConvertToSrgb = 1 };
enum class Records : uint8_t { Auto = 0, Off = 1 };
enum class AvifPreset : uint8_t { Balanced = 0, Compact = 1, Fast = 2 };
enum class LogLevel : uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3 };
enum class LogFormat : uint8_t { Text = 0, Json = 1 };
enum class Background : uint8_t { Auto = 0, Off = 1 };
enum class Serve : uint8_t { Php = 0, Direct = 1 };

// The keywords of an enumeration, in value order.
template <typename E>
std::span<const std::string_view> keywords_of();

template <> std::span<const std::string_view> keywords_of<Policy>();
template <> std::span<const std::string_view> keywords_of<IccPolicy>();
template <> std::span<const std::string_view> keywords_of<Records>();
template <> std::span<const std::string_view> keywords_of<AvifPreset>();
template <> std::span<const std::string_view> keywords_of<LogLevel>();
template <> std::span<const std::string_view> keywords_of<LogFormat>();
template <> std::span<const std::string_view> keywords_of<Background>();
template <> std::span<const std::string_view> keywords_of<Serve>();

// The index of `text` among `keywords`, or "unknown variant `text`, expected …".
std::expected<uint8_t, std::string> parse_keyword_index(std::span<const std::string_view> keywords,
                                                        std::string_view text);

template <typename E>
std::expected<E, std::string> parse_keyword(std::string_view text) {
  auto index = parse_keyword_index(keywords_of<E>(), text);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

template <typename E>
std::string_view keyword(E value) {
  return keywords_of<E>()[static_cast<uint8_t>(value)];
}

}  // namespace tess
