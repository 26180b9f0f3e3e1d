/*
 * Encodes one picture as a still AVIF through libavif. avif_encode_still builds an avifImage with
 * its colour description, fill_yuv converts the samples into planes the image owns, and
 * encode_image compresses those and copies the result into a buffer for the caller. The caller's
 * pixels are needed up to the end of fill_yuv, after which the imported callback runs. A failure
 * comes back as 0 with its text in the error buffer, and the image and the encoder are each
 * released by the function that created them.
 */
#include <avif/avif.h>
#include <stdio.h>

#include "codec/c/tess_codec.h"

/* Turns the scale round, as a low quantizer means high quality: 100 gives 0 and 0 gives 63. Adding
   50 before the division rounds to nearest, so 50 gives (3150 + 50) / 100 = 32. */
int avif_quantizer_for_quality(int quality) {
  if (quality < 0) quality = 0;
  if (quality > 100) quality = 100;
  return ((100 - quality) * 63 + 50) / 100;
}

static int fail_with(avifResult result, const char *what, char *error,
                     size_t error_size) {
  codec_set_error(error, error_size, "%s: %s", what, avifResultToString(result));
  return 0;
}

/* As fail_with, with the encoder's own account of the failure when it gives
 * one (libaom's reason, passed on by libavif). */
static int fail_encoding(const avifEncoder *encoder, avifResult result,
                         const char *what, char *error, size_t error_size) {
  /* Has to run before avifEncoderDestroy, as this text lives inside the encoder. */
  if (encoder->diag.error[0] == '\0') {
    return fail_with(result, what, error, error_size);
  }
  codec_set_error(error, error_size, "%s: %s (%s)", what,
                  avifResultToString(result), encoder->diag.error);
  return 0;
}

/* Converts the samples into the image's YUV planes. */
static int fill_yuv(avifImage *image, const uint8_t *pixels, uint32_t row_bytes,
                    int channels, int sample_depth, char *error,
                    size_t error_size) {
  avifRGBImage rgb;
  /* Takes size and depth from the image, so the fields that describe the caller's samples are set
     after it. */
  avifRGBImageSetDefaults(&rgb, image);
  rgb.chromaDownsampling = AVIF_CHROMA_DOWNSAMPLING_AUTOMATIC;
  rgb.format = channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  /* Samples of 9 bits or more are read as 16-bit values over the full range 0..65535; the
     conversion scales them to the image's depth. */
  rgb.depth = sample_depth < 9 ? 8 : 16;
  rgb.pixels = (uint8_t *)pixels;
  rgb.rowBytes = row_bytes;
  avifResult result = avifImageRGBToYUV(image, &rgb);
  if (result != AVIF_RESULT_OK) {
    return fail_with(result, "RGB to YUV conversion failed", error, error_size);
  }
  return 1;
}

static int encode_image(const avifImage *image, int quality, int speed,
                        int auto_tiling, int tile_rows_log2,
                        int tile_cols_log2, int threads, const char *tune,
                        uint8_t **out, size_t *out_length, char *error,
                        size_t error_size) {
  avifEncoder *encoder = avifEncoderCreate();
  if (encoder == NULL) {
    codec_set_error(error, error_size, "out of memory");
    return 0;
  }
  encoder->codecChoice = AVIF_CODEC_CHOICE_AUTO;
  /* The widest quantizer range, so that a cq-level from 0 to 63 lies within it. */
  encoder->minQuantizer = 0;
  encoder->maxQuantizer = 63;
  encoder->minQuantizerAlpha = 0;
  encoder->maxQuantizerAlpha = 63;
  encoder->speed = speed;
  encoder->maxThreads = threads > 1 ? threads : 1;
  encoder->autoTiling = auto_tiling ? AVIF_TRUE : AVIF_FALSE;
  encoder->tileRowsLog2 = tile_rows_log2;
  encoder->tileColsLog2 = tile_cols_log2;
  /* Room enough: the quantizer has at most two digits, plus the terminator. */
  char cq_level[8];
  snprintf(cq_level, sizeof cq_level, "%d", avif_quantizer_for_quality(quality));
  /* libavif of this generation has no quality setting: the quantizer goes in
   * as aom's cq-level, for colour and alpha alike. */
  avifEncoderSetCodecSpecificOption(encoder, "cq-level", cq_level);
  avifEncoderSetCodecSpecificOption(encoder, "tune", tune);

  int ok = 0;
  /* Starts empty so that the free below is valid when avifEncoderFinish was not reached. */
  avifRWData output = AVIF_DATA_EMPTY;
  avifResult result =
      avifEncoderAddImage(encoder, image, 1, AVIF_ADD_IMAGE_FLAG_SINGLE);
  if (result != AVIF_RESULT_OK) {
    fail_encoding(encoder, result, "AVIF encode failed", error, error_size);
  } else if ((result = avifEncoderFinish(encoder, &output)) != AVIF_RESULT_OK) {
    fail_encoding(encoder, result, "AVIF finish failed", error, error_size);
  } else {
    /* Copied because libavif's buffer goes back through avifRWDataFree, while the caller releases
       its own with free. */
    ok = codec_copy_out(output.data, output.size, out, out_length, error,
                        error_size);
  }
  avifRWDataFree(&output);
  avifEncoderDestroy(encoder);
  return ok;
}

int avif_encode_still(const uint8_t *pixels, uint32_t width, uint32_t height,
                      uint32_t row_bytes, int channels, int sample_depth,
                      int quality, int speed, int subsample_420,
                      int depth_override, int color_primaries,
                      int transfer_characteristics, int matrix_coefficients,
                      int auto_tiling, int tile_rows_log2, int tile_cols_log2,
                      int threads, const char *tune, const uint8_t *icc,
                      size_t icc_length, CodecImported imported, void *context,
                      uint8_t **out, size_t *out_length, char *error,
                      size_t error_size) {
  *out = NULL;
  *out_length = 0;
  if (error != NULL && error_size > 0) error[0] = '\0';
  if (channels != 3 && channels != 4) {
    codec_set_error(error, error_size, "unsupported channel count %d", channels);
    return 0;
  }
  uint32_t depth = depth_override > 0 ? (uint32_t)depth_override
                                      : (sample_depth < 9 ? 8u : 12u);
  avifImage *image = avifImageCreate(
      width, height, depth,
      subsample_420 ? AVIF_PIXEL_FORMAT_YUV420 : AVIF_PIXEL_FORMAT_YUV444);
  if (image == NULL) {
    codec_set_error(error, error_size, "out of memory");
    return 0;
  }
  /* Set before fill_yuv, since the matrix and the range decide how RGB becomes YUV. */
  image->colorPrimaries = (avifColorPrimaries)color_primaries;
  image->transferCharacteristics =
      (avifTransferCharacteristics)transfer_characteristics;
  image->matrixCoefficients = (avifMatrixCoefficients)matrix_coefficients;
  image->yuvRange = AVIF_RANGE_FULL;
  image->alphaPremultiplied = AVIF_FALSE;
  if (icc != NULL && icc_length > 0) {
    avifImageSetProfileICC(image, icc, icc_length);
  }
  int ok = fill_yuv(image, pixels, row_bytes, channels, sample_depth, error,
                    error_size);
  /* Runs only after a successful conversion. From here on pixels may be gone, so nothing below may
     read it; encode_image works from the image alone. */
  if (ok && imported != NULL) imported(context);
  ok = ok && encode_image(image, quality, speed, auto_tiling, tile_rows_log2,
                          tile_cols_log2, threads, tune, out, out_length,
                          error, error_size);
  avifImageDestroy(image);
  if (!ok && error != NULL && error_size > 0 && error[0] == '\0') {
    codec_set_error(error, error_size, "AVIF encode failed");
  }
  return ok;
}
