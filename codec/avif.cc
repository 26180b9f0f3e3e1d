/*
 * Encodes decoded pixels as AVIF with settings chosen by preset, thread count and image size.
 * encode_avif checks the size and the buffer first, then avif_image_settings picks the parameters,
 * avif_tune the tuning, and encode_with makes the call into the C layer. avif_tile_count predicts
 * how many tiles the encoder would cut, and avif_image_settings uses it to ask for fewer where
 * several threads would meet too many. The image is taken by value, and its pixels are used up by
 * the encode.
 */
#include "codec/avif.h"

#include <algorithm>
#include <bit>
#include <string>

#include "codec/c/tess_codec.h"
#include "codec/c_layer.h"
#include "codec/processors.h"

namespace tess {

namespace {

// Encodes the image's pixels, freeing them once the encoder has taken them in.
CodecResult<Bytes> encode_with(DecodedImage& image, uint32_t row_bytes, uint32_t quality,
                               const AvifPresetSettings& settings, std::string_view tune) {
  // A string_view need not end in a zero byte, which a C string must.
  const std::string tune_text(tune);
  // An empty profile counts as none.
  const uint8_t* icc = image.icc && !image.icc->empty() ? image.icc->data() : nullptr;
  const size_t icc_length = icc ? image.icc->size() : 0;
  CErrorBuffer error;
  uint8_t* out = nullptr;
  size_t out_length = 0;
  // image.pixels goes in twice: as the samples to read and as the argument of
  // free_imported_pixels, so the pixels must not be used after this call.
  if (!avif_encode_still(image.pixels.data(), static_cast<uint32_t>(image.width),
                         static_cast<uint32_t>(image.height), row_bytes,
                         static_cast<int>(image.channels), image.depth,
                         static_cast<int>(std::min<uint32_t>(quality, 100)), settings.speed,
                         settings.subsample_420, settings.depth_override,
                         settings.color_primaries, settings.transfer_characteristics,
                         settings.matrix_coefficients, settings.auto_tiling,
                         settings.tile_rows_log2, settings.tile_cols_log2,
                         static_cast<int>(settings.threads), tune_text.c_str(), icc, icc_length,
                         free_imported_pixels, &image.pixels, &out, &out_length, error.data(),
                         error.size())) {
    return std::unexpected(c_layer_error(error));
  }
  return take_c_output(out, out_length);
}

// Whether the linked encoder accepts tune "ssimulacra2": one tiny encode.
bool encoder_takes_ssimulacra2() {
  DecodedImage probe;
  probe.pixels.assign(2 * 2 * 3, 128);
  probe.width = probe.height = 2;
  probe.channels = 3;
  AvifPresetSettings settings;
  settings.speed = 10;
  settings.threads = 1;
  // Two pixels of three one-byte channels make a row of 6 bytes.
  return encode_with(probe, 6, 50, settings, "ssimulacra2").has_value();
}

// 16-bit samples, stored least significant byte first, put in the machine's order.
void to_native_order(DecodedImage& image) {
  if (image.depth <= 8 || std::endian::native == std::endian::little) return;
  PixelBytes& samples = image.pixels;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
}

// The least k with block << k >= target: AV1's tile_log2.
int tile_log2(uint64_t block, uint64_t target) {
  // With block 32 and target 34 this gives 1, since 32 is too small and 64 is enough. A block of 0
  // would loop forever.
  int k = 0;
  while ((block << k) < target) ++k;
  return k;
}

// The tiles along a side of `blocks` superblocks at 2^log2 tiles asked.
uint64_t tiles_along(uint64_t blocks, int log2) {
  // Tiles are whole superblocks, so fewer may result than asked: 33 blocks at 2^5 give 2 blocks a
  // tile and 17 tiles, not 32. The floor of 1 keeps an empty side from dividing by zero.
  const uint64_t per_tile = std::max<uint64_t>((blocks + (uint64_t{1} << log2) - 1) >> log2, 1);
  return (blocks + per_tile - 1) / per_tile;
}

}  // namespace

uint64_t avif_tile_count(uint64_t width, uint64_t height, int rows_log2, int cols_log2) {
  // AV1's bounds: at most 64 tiles a side, 4096 pixels wide, 4096 x 2304 pixels.
  constexpr uint64_t kMaxTilesASide = 64, kMaxTileWidth = 4096, kMaxTileArea = 4096 * 2304;
  const uint64_t block = std::min(width, height) <= 480 ? 64 : 128;
  const uint64_t columns = (width + block - 1) / block, rows = (height + block - 1) / block;
  // The encoder raises a request to the least the bounds allow, then cuts it to the most.
  const auto fit = [](int asked, int least, int most) {
    return std::min(std::max(asked, least), most);
  };
  // A width of 65536 has 512 columns and a tile spans at most 32, so at least 2^4 tiles are
  // needed.
  const int least_cols = tile_log2(kMaxTileWidth / block, columns);
  const int cols = fit(cols_log2, least_cols, tile_log2(1, std::min(columns, kMaxTilesASide)));
  const int least_tiles =
      std::max(least_cols, tile_log2(kMaxTileArea / (block * block), columns * rows));
  // Rows make up what the columns leave of the area bound: 65536 x 65536 needs 2^9 tiles, so 2^4
  // columns force at least 2^5 rows.
  const int rows_fitted = fit(rows_log2, std::max(least_tiles - cols, 0),
                              tile_log2(1, std::min(rows, kMaxTilesASide)));
  return tiles_along(rows, rows_fitted) * tiles_along(columns, cols);
}

AvifPresetSettings avif_preset_settings(AvifPreset preset, uint32_t threads) {
  AvifPresetSettings settings;
  switch (preset) {
    case AvifPreset::Balanced:
      break;
    case AvifPreset::Compact:
      settings.speed = 0;
      settings.depth_override = 10;
      if (threads == 0) settings.threads = available_processors();
      break;
    case AvifPreset::Fast:
      settings.speed = 9;
      settings.subsample_420 = true;
      settings.transfer_characteristics = 13;
      settings.matrix_coefficients = 6;
      settings.auto_tiling = false;
      settings.tile_rows_log2 = 6;
      settings.tile_cols_log2 = 6;
      break;
  }
  if (threads != 0) settings.threads = threads;
  // Cut last, so that it covers the preset's count and the caller's alike.
  settings.threads = std::min(settings.threads, kAvifMaxThreads);
  return settings;
}

AvifPresetSettings avif_image_settings(AvifPreset preset, uint32_t threads, uint64_t width,
                                       uint64_t height) {
  AvifPresetSettings settings = avif_preset_settings(preset, threads);
  if (settings.auto_tiling || settings.threads <= 1 ||
      avif_tile_count(width, height, settings.tile_rows_log2, settings.tile_cols_log2) <=
          kAvifMaxThreadedTiles) {
    return settings;
  }
  const bool wide = width >= height;
  // 2^4 times 2^5 is 512, just what kAvifMaxThreadedTiles allows.
  settings.tile_rows_log2 = wide ? 4 : 5;
  settings.tile_cols_log2 = wide ? 5 : 4;
  return settings;
}

std::string_view avif_tune() {
  // A static local is set once even when several threads arrive together; the others wait for the
  // probe.
  static const bool ssimulacra2 = encoder_takes_ssimulacra2();
  return ssimulacra2 ? "ssimulacra2" : "ssim";
}

CodecResult<Bytes> encode_avif(DecodedImage image, AvifPreset preset, uint32_t quality,
                               uint32_t threads) {
  const uint64_t row_bytes = image.width * image.channels * (image.depth > 8 ? 2 : 1);
  // Checked before row_bytes is narrowed to 32 bits in the call below.
  if (image.width > kAvifMaxSide || image.height > kAvifMaxSide || row_bytes > INT32_MAX) {
    return std::unexpected(CodecError::too_large(
        "AVIF takes at most " + std::to_string(kAvifMaxSide) + " pixels a side", image.width,
        image.height));
  }
  // The encoder reads by width, height and row size, so a shorter buffer would be read past its
  // end.
  if (image.pixels.size() != row_bytes * image.height) {
    return std::unexpected(CodecError::encode("pixel buffer does not match the image size"));
  }
  const AvifPresetSettings settings =
      avif_image_settings(preset, threads, image.width, image.height);
  try {
    to_native_order(image);
    return encode_with(image, static_cast<uint32_t>(row_bytes), quality, settings, avif_tune());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

}  // namespace tess
