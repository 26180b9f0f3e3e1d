/*
 * Pins down the basic codec types from the outside: which leading bytes name an input format, the
 * exact text of notes and errors, and how guard_decoder turns exceptions into error results. The
 * first two tests walk tables of input and expected output, so a new case is one more row. Texts
 * are compared whole, so a change of wording, quoting or number form shows up here.
 */
#include "codec/types.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tess {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A signature counts only when complete: three bytes for JPEG, eight for PNG, and for GIF six
// characters with version 87a or 89a. Seven PNG bytes or "GIF89" therefore give no format, as does
// empty input.
TEST(SniffFormat, EdgeCases) {
  struct Case {
    Bytes input;
    std::optional<InputFormat> format;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{0xFF}, std::nullopt},
      {{0xFF, 0xD8}, std::nullopt},
      {{0xFF, 0xD8, 0xFF}, InputFormat::Jpeg},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A}, std::nullopt},
      {{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A}, InputFormat::Png},
      {bytes_of("GIF89a"), InputFormat::Gif},
      {bytes_of("GIF87a"), InputFormat::Gif},
      {bytes_of("GIF88a"), std::nullopt},
      {bytes_of("GIF89"), std::nullopt},
      {bytes_of("hello world"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_format(c.input), c.format);
}

// Text arguments come out quoted, with quotes, backslashes and control characters escaped. Whole
// floats keep a decimal (1.0), while very small and very large ones switch to exponent form (1e-5,
// 1e16).
TEST(NoteText, RecordedForms) {
  struct Case {
    Note note;
    std::string text;
  };
  const Case cases[] = {
      {Note::orientation_applied(6), "OrientationApplied(6)"},
      {Note::of(NoteKind::ExifDropped), "ExifDropped"},
      {Note::of(NoteKind::XmpDropped), "XmpDropped"},
      {Note::of(NoteKind::IccKept), "IccKept"},
      {Note::icc_converted(ColorModel::Rgb), "IccConvertedToSrgb(Rgb)"},
      {Note::icc_converted(ColorModel::Gray), "IccConvertedToSrgb(Gray)"},
      {Note::icc_converted(ColorModel::Cmyk), "IccConvertedToSrgb(Cmyk)"},
      {Note::icc_dropped("not a valid ICC profile"), "IccDropped(\"not a valid ICC profile\")"},
      {Note::icc_dropped("a \"q\" \\ b\n"), "IccDropped(\"a \\\"q\\\" \\\\ b\\n\")"},
      {Note::icc_dropped(std::string("\x01", 1)), "IccDropped(\"\\u{1}\")"},
      {Note::of(NoteKind::CmykWithoutProfile), "CmykWithoutProfile"},
      {Note::of(NoteKind::PngColorChunksApplied), "PngColorChunksApplied"},
      {Note::gamma_ignored(0.5f), "PngGammaIgnored(0.5)"},
      {Note::gamma_ignored(1.0f), "PngGammaIgnored(1.0)"},
      {Note::gamma_ignored(0.00001f), "PngGammaIgnored(1e-5)"},
      {Note::gamma_ignored(45455 / 100000.0f), "PngGammaIgnored(0.45455)"},
      {Note::gamma_ignored(1e16f), "PngGammaIgnored(1e16)"},
      {Note::of(NoteKind::CicpToIcc), "CicpToIcc"},
      {Note::of(NoteKind::GainMapDropped), "GainMapDropped"},
      {Note::of(NoteKind::DepthReduced), "DepthReduced"},
  };
  for (const Case& c : cases) EXPECT_EQ(note_text(c.note), c.text);
}

TEST(CodecError, DisplayTexts) {
  EXPECT_EQ(codec_error_text(CodecError::empty_input()), "empty input");
  EXPECT_EQ(codec_error_text(CodecError::unsupported("animated PNG (APNG)")),
            "unsupported: animated PNG (APNG)");
  EXPECT_EQ(codec_error_text(CodecError::too_large("exceeds max_pixels 10", 4, 3)),
            "image too large (4x3): exceeds max_pixels 10");
  EXPECT_EQ(codec_error_text(CodecError::decode("JPEG: no header")),
            "decode failed: JPEG: no header");
  EXPECT_EQ(codec_error_text(CodecError::encode("x")), "encode failed: x");
}

// An exception escaping the callable comes back as a decode error that names the decoder.
// std::bad_alloc has a text of its own; std::out_of_range gets the general one, and its message
// "index" is not passed on.
TEST(GuardDecoder, ContainsInternalFailures) {
  auto ok = guard_decoder("PNG", [] { return CodecResult<int>(7); });
  EXPECT_EQ(ok, CodecResult<int>(7));
  auto thrown = guard_decoder("JPEG", []() -> CodecResult<int> {
    throw std::out_of_range("index");
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), CodecError::decode("JPEG decoder panicked"));
  auto no_memory = guard_decoder("GIF", []() -> CodecResult<int> { throw std::bad_alloc(); });
  EXPECT_EQ(codec_error_text(no_memory.error()), "decode failed: GIF decoder: out of memory");
}

}  // namespace
}  // namespace tess
