/*
 * Recognises an input's format from its first bytes and turns notes, errors and colour models into
 * text. The two text builders switch on the kind and add only the fields that kind uses, with
 * helpers for colour model names and floats. The functions share nothing but constant tables, so
 * they can be called in any order.
 */
#include "codec/types.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/config/values.h"

namespace tess {

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// The size is tested first, so a short input is never read past its end. Casting the character to
// unsigned lets values from 0x80 up compare equal where char is signed.
bool starts_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

// The shortest decimal that reads back as the same float; whole numbers get
// ".0", very small or very large ones the exponent form "1e-5".
std::string float_text(float value) {
  char buffer[64];
  const float magnitude = std::fabs(value);
  // Zero, infinities and NaN take the fixed branch below; zero comes out as "0.0".
  if (value != 0 && std::isfinite(value) && (magnitude < 1e-4f || magnitude >= 1e16f)) {
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                             std::chars_format::scientific).ptr;
    std::string text(buffer, end);
    const size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // to_chars writes at least two exponent digits and a sign. Going through an integer turns
    // "1e-05" into "1e-5" and "1e+16" into "1e16".
    int exponent = std::stoi(text.substr(e + 1));
    return mantissa + "e" + std::to_string(exponent);
  }
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  std::string text(buffer, end);
  // A gamma of 1 prints as "1" and becomes "1.0", while "inf" and "nan" get no suffix.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

struct ColorModelNames {
  std::string_view name;
  std::string_view text;
};

// Indexed by ColorModel.
constexpr ColorModelNames kColorModelNames[] = {
    {"Rgb", "RGB"}, {"Gray", "gray"}, {"Cmyk", "CMYK"}, {"Other", "other"}};

const ColorModelNames& names_of(ColorModel model) {
  // The table must follow the enum's order with Other last. A value beyond it is read as Other
  // instead of indexing past the table.
  const size_t index = std::min<size_t>(size_t(model), size_t(ColorModel::Other));
  return kColorModelNames[index];
}

}  // namespace

std::optional<InputFormat> sniff_format(ByteView bytes) {
  // Three bytes are enough to tell a JPEG, so this lowest limit comes first and the longer
  // signatures check their own lengths. A match says only how the data begins, not that it can be
  // decoded.
  if (bytes.size() < 3) return std::nullopt;
  if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return InputFormat::Jpeg;
  if (bytes.size() > 7 && std::equal(std::begin(kPngSignature), std::end(kPngSignature),
                                     bytes.begin())) {
    return InputFormat::Png;
  }
  if (bytes.size() < 6) return std::nullopt;
  if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return InputFormat::Gif;
  return std::nullopt;
}

std::string_view color_model_name(ColorModel model) { return names_of(model).name; }

std::string_view color_model_text(ColorModel model) { return names_of(model).text; }

// Records keep this text, so changing a spelling changes what is stored. A kind outside the enum
// yields an empty string.
std::string note_text(const Note& note) {
  switch (note.kind) {
    case NoteKind::OrientationApplied:
      return "OrientationApplied(" + std::to_string(note.orientation) + ")";
    case NoteKind::ExifDropped: return "ExifDropped";
    case NoteKind::XmpDropped: return "XmpDropped";
    case NoteKind::IccKept: return "IccKept";
    case NoteKind::IccConvertedToSrgb:
      // This uses the model's name, so an RGB profile reads "IccConvertedToSrgb(Rgb)", not "RGB".
      return "IccConvertedToSrgb(" + std::string(color_model_name(note.model)) + ")";
    case NoteKind::IccDropped: return "IccDropped(" + quote_str(note.reason) + ")";
    case NoteKind::CmykWithoutProfile: return "CmykWithoutProfile";
    case NoteKind::PngColorChunksApplied: return "PngColorChunksApplied";
    case NoteKind::PngGammaIgnored: return "PngGammaIgnored(" + float_text(note.gamma) + ")";
    case NoteKind::CicpToIcc: return "CicpToIcc";
    case NoteKind::GainMapDropped: return "GainMapDropped";
    case NoteKind::DepthReduced: return "DepthReduced";
  }
  return {};
}

// Width and height appear only for TooLarge, and EmptyInput ignores error.text. A kind outside the
// enum falls through to the bare text.
std::string codec_error_text(const CodecError& error) {
  switch (error.kind) {
    case CodecErrorKind::EmptyInput: return "empty input";
    case CodecErrorKind::Unsupported: return "unsupported: " + error.text;
    case CodecErrorKind::TooLarge:
      return "image too large (" + std::to_string(error.width) + "x" +
             std::to_string(error.height) + "): " + error.text;
    case CodecErrorKind::Decode: return "decode failed: " + error.text;
    case CodecErrorKind::Encode: return "encode failed: " + error.text;
  }
  return error.text;
}

}  // namespace tess
