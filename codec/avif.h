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

// The most threads libaom takes.
inline constexpr uint32_t kAvifMaxThreads = 64;

// The most tiles the linked libaom 3.6 encodes with more than one thread:
// past them its threaded packing of the bitstream crashes, whatever the
// number of threads.
inline constexpr uint64_t kAvifMaxThreadedTiles = 512;

// The settings of a preset; threads other than 0 replace its thread count.
// Either is cut to kAvifMaxThreads.
AvifPresetSettings avif_preset_settings(AvifPreset preset, uint32_t threads);

// The settings of a preset for an image of width x height: those of
// avif_preset_settings, except that where more than one thread would meet
// more than kAvifMaxThreadedTiles tiles of the preset's request, 2^5 tiles
// are asked along the longer side and 2^4 along the other (512 at most).
AvifPresetSettings avif_image_settings(AvifPreset preset, uint32_t threads, uint64_t width,
                                       uint64_t height);

// The tiles libaom makes of a width x height image (sides up to 65536) for
// the tile logarithms asked (0 to 6): AV1's uniform spacing, with the
// encoder's superblocks of 64 pixels when a side is 480 or less, else 128.
uint64_t avif_tile_count(uint64_t width, uint64_t height, int rows_log2, int cols_log2);

// libaom's "tune" for every AVIF: "ssimulacra2" where the linked encoder
// takes it, else "ssim". Probed once per process.
std::string_view avif_tune();

// Encodes an RGB or RGBA image of depth 8 or 16; quality above 100 counts as 100.
// Its pixels are freed as soon as the encoder has taken them in.
CodecResult<Bytes> encode_avif(DecodedImage image, AvifPreset preset, uint32_t quality,
                               uint32_t threads);

}  // namespace tess
