// What crosses the codec's boundary: input formats, options, the decoded
// image, the notes on what a conversion changed, and the codec's errors.
// The codec is a pure function of its input bytes and options.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/enums.h"
#include "core/large_block.h"
#include "core/saturating.h"

namespace tess {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
// The bytes as characters, for text searches and writes.
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
// Decoded samples: a large block whose resize leaves the new bytes unset,
// for the decoder to write whole.
using PixelBytes = std::vector<uint8_t, LargeBlockAllocator<uint8_t>>;

// The largest ICC profile accepted from any original.
inline constexpr uint64_t kMaxIccBytes = 4194304;

// The least memory limit a decoder gets: room for the chunks and extensions
// of any image within max_pixels, such as the largest ICC profile accepted,
// compressed or not, beside the image's other metadata.
inline constexpr uint64_t kDecoderMemoryFloor = 2 * kMaxIccBytes;

// The most a decoder takes for one chunk or extension of an original, or
// inflates from one: bytes_per_pixel for each pixel max_pixels allows, and
// never less than kDecoderMemoryFloor.
constexpr uint64_t decoder_memory_limit(uint64_t max_pixels, uint64_t bytes_per_pixel) {
  const uint64_t limit = saturating_mul(max_pixels, bytes_per_pixel);
  return limit > kDecoderMemoryFloor ? limit : kDecoderMemoryFloor;
}

enum class InputFormat : uint8_t { Jpeg = 0, Png = 1, Gif = 2 };

// The format an original's first bytes announce, or none.
std::optional<InputFormat> sniff_format(ByteView bytes);

// What the encode entry hands the codec with every original.
struct CodecOptions {
  uint64_t max_pixels = 50'000'000;
  uint32_t max_frames = 10000;
  uint32_t avif_threads = 0;  // 0: the preset's default
  bool encoder_threads = true;
  IccPolicy icc = IccPolicy::Keep;
};

struct DecodeOptions {
  uint64_t max_pixels = 50'000'000;
  uint32_t max_frames = 10000;  // carried, not used by still decoding
  bool keep_16bit = false;      // true for AVIF, false for WebP
  IccPolicy icc = IccPolicy::Keep;
};

enum class ColorModel : uint8_t { Rgb = 0, Gray = 1, Cmyk = 2, Other = 3 };

// The model's name in notes: "Rgb", "Gray", "Cmyk" or "Other".
std::string_view color_model_name(ColorModel model);
// The model's name in messages: "RGB", "gray", "CMYK" or "other".
std::string_view color_model_text(ColorModel model);

enum class NoteKind : uint8_t {
  OrientationApplied = 0,
  ExifDropped,
  XmpDropped,
  IccKept,
  IccConvertedToSrgb,
  IccDropped,
  CmykWithoutProfile,
  PngColorChunksApplied,
  PngGammaIgnored,
  CicpToIcc,
  GainMapDropped,
  DepthReduced,
};

// One thing a conversion changed. Only the payload field of its kind is set.
struct Note {
  NoteKind kind = NoteKind::ExifDropped;
  uint16_t orientation = 0;             // OrientationApplied
  ColorModel model = ColorModel::Rgb;   // IccConvertedToSrgb
  std::string reason;                   // IccDropped
  float gamma = 0;                      // PngGammaIgnored

  static Note of(NoteKind kind) {
    Note note;
    note.kind = kind;
    return note;
  }
  static Note orientation_applied(uint16_t value) {
    Note note = of(NoteKind::OrientationApplied);
    note.orientation = value;
    return note;
  }
  static Note icc_converted(ColorModel model) {
    Note note = of(NoteKind::IccConvertedToSrgb);
    note.model = model;
    return note;
  }
  static Note icc_dropped(std::string reason) {
    Note note = of(NoteKind::IccDropped);
    note.reason = std::move(reason);
    return note;
  }
  static Note gamma_ignored(float gamma) {
    Note note = of(NoteKind::PngGammaIgnored);
    note.gamma = gamma;
    return note;
  }
  bool operator==(const Note&) const = default;
};

// The text by which a record keeps the note: "OrientationApplied(6)",
// "IccDropped(\"reason\")", "PngGammaIgnored(1.0)", "IccKept", ...
std::string note_text(const Note& note);

// Interleaved samples, top row first, no row padding. 16-bit samples are
// stored least significant byte first. Encoders take 3 or 4 channels.
struct DecodedImage {
  PixelBytes pixels;
  std::vector<Note> notes;
  std::optional<Bytes> icc;  // set only together with the note IccKept
  uint64_t width = 0;
  uint64_t height = 0;
  uint64_t channels = 0;
  uint8_t depth = 8;
};

enum class CodecErrorKind : uint8_t { EmptyInput = 0, Unsupported, TooLarge, Decode, Encode };

struct CodecError {
  CodecErrorKind kind = CodecErrorKind::Decode;
  std::string text;
  uint64_t width = 0;   // TooLarge
  uint64_t height = 0;  // TooLarge

  static CodecError empty_input() { return {CodecErrorKind::EmptyInput, {}, 0, 0}; }
  static CodecError unsupported(std::string text) {
    return {CodecErrorKind::Unsupported, std::move(text), 0, 0};
  }
  static CodecError too_large(std::string text, uint64_t width, uint64_t height) {
    return {CodecErrorKind::TooLarge, std::move(text), width, height};
  }
  static CodecError decode(std::string text) {
    return {CodecErrorKind::Decode, std::move(text), 0, 0};
  }
  static CodecError encode(std::string text) {
    return {CodecErrorKind::Encode, std::move(text), 0, 0};
  }
  bool operator==(const CodecError&) const = default;
};

template <typename T>
using CodecResult = std::expected<T, CodecError>;

// "empty input", "unsupported: …", "image too large (WxH): …",
// "decode failed: …" or "encode failed: …".
std::string codec_error_text(const CodecError& error);

// Runs work (returning CodecResult<T>) and turns an exception escaping it
// into Decode "{name} decoder panicked": nothing of the failed work survives.
// A failed allocation is "{name} decoder: out of memory" instead, a fault of
// the machine rather than of the image. Library errors that unwind by longjmp
// are caught by each decoder's own error handler and never reach here.
template <typename Work>
auto guard_decoder(std::string_view name, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return std::unexpected(CodecError::decode(std::string(name) + " decoder: out of memory"));
  } catch (...) {
    return std::unexpected(CodecError::decode(std::string(name) + " decoder panicked"));
  }
}

}  // namespace tess
