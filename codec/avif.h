// AVIF output: a decoded still image encoded with libaom through the C layer,
// with the encoder parameters of the site's preset.
#pragma once

#include <cstdint>
#include <string_view>

#include "codec/types.h"

namespace tess {

// The largest width or height an AVIF can have here.
inline constexpr uint64_t kAvifMaxSide = 65536;

// What a preset asks of the encoder.
struct AvifPresetSettings {
  int speed = 6;
  bool subsample_420 = false;
  int depth_override = 0;  // 0: 8 for 8-bit samples, 12 for 16-bit
  int color_primaries = 1;
  int transfer_characteristics = 1;
  int matrix_coefficients = 1;
  bool auto_tiling = true;
  int tile_rows_log2 = 0;
  int tile_cols_log2 = 0;
  uint32_t threads = 16;
  bool operator==(const AvifPresetSettings&) const = default;
};

// The settings of a preset; threads other than 0 replace its thread count.
AvifPresetSettings avif_preset_settings(AvifPreset preset, uint32_t threads);

// libaom's "tune" for every AVIF: "ssimulacra2" where the linked encoder
// takes it, else "ssim". Probed once per process.
std::string_view avif_tune();

// Encodes an RGB or RGBA image of depth 8 or 16; quality above 100 counts as 100.
// Its pixels are freed as soon as the encoder has taken them in.
CodecResult<Bytes> encode_avif(DecodedImage image, AvifPreset preset, uint32_t quality,
                               uint32_t threads);

}  // namespace tess
