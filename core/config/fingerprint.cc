/*
 * Turns the settings that affect conversion into one JSON text, hashes it with SHA-1 and keeps the
 * first 8 bytes as 16 hex digits. Settings not written to the JSON, such as jobs or the AVIF
 * thread count, leave the fingerprint as it is.
 */
#include "core/config/fingerprint.h"

#include <openssl/evp.h>

#include "core/json_writer.h"

namespace tess {

// Names, order and number format of the members all go into the hash. Changing any of them gives
// existing sites a new fingerprint though their settings are the same.
std::string conversion_settings_json(const Config& config) {
  JsonObjectWriter w;
  write_json_str_field(w, "policy", keyword(config.policy));
  write_json_f64_field(w, "min_saving", config.min_saving);
  write_json_str_list_field(w, "extensions", config.extensions);
  write_json_str_field(w, "icc", keyword(config.icc));
  write_json_f32_field(w, "webp_quality", config.webp.quality);
  write_json_bool_field(w, "webp_lossless_png", config.webp.lossless_png);
  write_json_str_field(w, "avif_preset", keyword(config.avif.preset));
  write_json_u32_field(w, "avif_quality", config.avif.quality);
  write_json_u64_entry(w, "max_pixels", config.max_pixels);
  write_json_u32_field(w, "max_frames", config.max_frames);
  write_json_u64_entry(w, "min_size", config.min_size);
  write_json_u64_entry(w, "max_size", config.max_size);
  write_json_bool_field(w, "compare_inode", config.compare_inode);
  // Written only for this policy, so the text for the other two stays free of it.
  if (config.policy == Policy::Smallest) write_json_str_field(w, "smallest", "webp, avif if smaller");
  return std::move(w).finish();
}

std::string conversion_fingerprint(const Config& config) {
  const std::string text = conversion_settings_json(config);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest leaves no bytes to convert, and the result is an empty string.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr) != 1) length = 0;
  return hex_prefix(std::span<const uint8_t>(digest, length), 8);
}

std::string hex_prefix(std::span<const uint8_t> bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < count; ++i) {
    // The high half comes first: 160 is 0xa0 and gives "a0", 15 gives "0f".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace tess
