/*
 * Builds the version report as a JSON object and prints it either whole or as three lines of text.
 * print_version takes the encoder versions and the cache layout back out of the object that
 * version_json made, so the two forms agree. The encoder versions are asked of the linked
 * libraries at run time, while the target is fixed by the preprocessor.
 */
#include "cli/version.h"

#include <aom/aom_codec.h>
#include <avif/avif.h>
#include <webp/encode.h>

#include "core/error.h"

namespace tess {
namespace {

std::string webp_version() {
  // WebP packs one byte per part: 0x010302 becomes 1.3.2.
  int packed = WebPGetEncoderVersion();
  return std::to_string((packed >> 16) & 0xff) + "." + std::to_string((packed >> 8) & 0xff) +
         "." + std::to_string(packed & 0xff);
}

std::string aom_version() {
  std::string text = aom_codec_version_str();
  // A leading v goes, so v3.6.0 is reported as 3.6.0.
  if (!text.empty() && text[0] == 'v') text.erase(0, 1);
  return text;
}

constexpr const char* kArchitecture =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv)
    "riscv64";
#elif defined(__powerpc64__)
    "powerpc64";
#else
    "unknown";
#endif

constexpr const char* kOperatingSystem =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__FreeBSD__)
    "freebsd";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

}  // namespace

std::string build_target() { return std::string(kArchitecture) + "-" + kOperatingSystem; }

Json version_json(bool is_watch, const std::string& version) {
  Json object;
  object["package"] = is_watch ? "tessaline-watch" : "tessaline-batch";
  object["version"] = version;
  object["core"] = kCoreVersion;
  // Kept as a string, which print_version reads back with get<std::string>(); a number there would
  // throw.
  object["cache_layout"] = std::to_string(kCacheLayout);
  Json encoders;
  encoders["libwebp"] = webp_version();
  encoders["libavif"] = avifVersion();
  encoders["aom"] = aom_version();
  object["encoders"] = std::move(encoders);
  object["target"] = build_target();
  return object;
}

int print_version(const OutputMode& mode, bool is_watch, const std::string& version) {
  Json object = version_json(is_watch, version);
  // Both forms are sent, and mode decides which of them is written.
  print_json(mode, object);
  const Json& encoders = object["encoders"];
  print_line(mode, object["package"].get<std::string>() + " " + version);
  print_line(mode, std::string("core ") + kCoreVersion + ", cache layout " +
                       object["cache_layout"].get<std::string>());
  print_line(mode, "libwebp " + encoders["libwebp"].get<std::string>() + ", libavif " +
                       encoders["libavif"].get<std::string>() + ", aom " +
                       encoders["aom"].get<std::string>());
  return 0;
}

}  // namespace tess
