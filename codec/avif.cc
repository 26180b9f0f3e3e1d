#include "codec/avif.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <string>

#include "codec/c/tess_codec.h"
#include "codec/c_layer.h"
#include "codec/processors.h"

namespace tess {

namespace {

// Encodes the image's pixels, freeing them once the encoder has taken them in.
CodecResult<Bytes> encode_with(DecodedImage& image, uint32_t row_bytes, uint32_t quality,
                               const AvifPresetSettings& settings, std::string_view tune) {
  const std::string tune_text(tune);
  const uint8_t* icc = image.icc && !image.icc->empty() ? image.icc->data() : nullptr;
  const size_t icc_length = icc ? image.icc->size() : 0;
  CErrorBuffer error;
  uint8_t* out = nullptr;
  size_t out_length = 0;
  if (!avif_encode_still(image.pixels.data(), static_cast<uint32_t>(image.width),
                         static_cast<uint32_t>(image.height), row_bytes,
                         static_cast<int>(image.channels), image.depth,
                         static_cast<int>(std::min<uint32_t>(quality, 100)), settings.speed,
                         settings.subsample_420, settings.depth_override,
                         settings.color_primaries, settings.transfer_characteristics,
                         settings.matrix_coefficients, settings.auto_tiling,
                         settings.tile_rows_log2, settings.tile_cols_log2,
                         static_cast<int>(std::min<uint32_t>(settings.threads, INT_MAX)),
                         tune_text.c_str(), icc, icc_length, free_imported_pixels,
                         &image.pixels, &out, &out_length, error.data(), error.size())) {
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
  return encode_with(probe, 6, 50, settings, "ssimulacra2").has_value();
}

// 16-bit samples, stored least significant byte first, put in the machine's order.
void to_native_order(DecodedImage& image) {
  if (image.depth <= 8 || std::endian::native == std::endian::little) return;
  Bytes& samples = image.pixels;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) std::swap(samples[i], samples[i + 1]);
}

}  // namespace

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
  return settings;
}

std::string_view avif_tune() {
  static const bool ssimulacra2 = encoder_takes_ssimulacra2();
  return ssimulacra2 ? "ssimulacra2" : "ssim";
}

CodecResult<Bytes> encode_avif(DecodedImage image, AvifPreset preset, uint32_t quality,
                               uint32_t threads) {
  const AvifPresetSettings settings = avif_preset_settings(preset, threads);
  const uint64_t row_bytes = image.width * image.channels * (image.depth > 8 ? 2 : 1);
  if (image.width > kAvifMaxSide || image.height > kAvifMaxSide || row_bytes > INT32_MAX) {
    return std::unexpected(CodecError::too_large(
        "AVIF takes at most " + std::to_string(kAvifMaxSide) + " pixels a side", image.width,
        image.height));
  }
  if (image.pixels.size() != row_bytes * image.height) {
    return std::unexpected(CodecError::encode("pixel buffer does not match the image size"));
  }
  try {
    to_native_order(image);
    return encode_with(image, static_cast<uint32_t>(row_bytes), quality, settings, avif_tune());
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::encode("out of memory"));
  }
}

}  // namespace tess
