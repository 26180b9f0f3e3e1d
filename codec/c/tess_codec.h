/* The codec's plain C layer over libwebp (still encoding, the animation
 * encoder and the mux) and libavif (AOM still encoding).
 *
 * Every function returns 1 on success and 0 on failure (or a handle that is
 * null on failure) and takes an error buffer and its size last: the first
 * byte is set to zero on entry and, on failure, one line of text is written
 * (cut to the buffer). Output bytes are handed over in a buffer from malloc
 * (at least 1 byte, also for an empty result) that the caller releases with
 * free. The layer keeps no global state.
 *
 * The still encoders call imported(context), when imported is non-null, once
 * the pixels are copied into the encoder's own picture: the caller may free
 * them then, before the encode's working memory is taken. */
#ifndef TESS_CODEC_C_TESS_CODEC_H_
#define TESS_CODEC_C_TESS_CODEC_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*CodecImported)(void *context);

/* Encodes interleaved 8-bit RGB (3 channels) or RGBA (4) samples as a still
 * WebP; an ICC profile (icc non-null and icc_length non-zero) goes into an
 * ICCP chunk. quality is used only when lossless is 0. */
int webp_encode_still(const uint8_t *pixels, int width, int height, int stride,
                      int channels, int lossless, float quality,
                      int thread_level, const uint8_t *icc, size_t icc_length,
                      CodecImported imported, void *context, uint8_t **out,
                      size_t *out_length, char *error, size_t error_size);

/* A lossless animation encoder over a width x height ARGB canvas. */
typedef struct WebpAnimEncoder WebpAnimEncoder;

WebpAnimEncoder *webp_anim_new(int width, int height, uint32_t background_argb,
                               int thread_level, char *error,
                               size_t error_size);

/* Adds a frame of width x height ARGB values starting at timestamp_ms. */
int webp_anim_add(WebpAnimEncoder *encoder, const uint32_t *argb,
                  int timestamp_ms, char *error, size_t error_size);

/* Flushes at end_timestamp_ms and assembles the animation. The loop count is
 * written only when set_loop is non-zero and the result is still animated
 * (libwebp stores an animation of identical frames as a still image). The
 * encoder stays owned by the caller. */
int webp_anim_finish(WebpAnimEncoder *encoder, int end_timestamp_ms,
                     int set_loop, int loop_count, const uint8_t *icc,
                     size_t icc_length, uint8_t **out, size_t *out_length,
                     char *error, size_t error_size);

/* Releases the encoder; null is allowed. */
void webp_anim_free(WebpAnimEncoder *encoder);

/* Encodes interleaved RGB (3 channels) or RGBA (4) samples of depth 8 or 16
 * (16-bit samples in the machine's byte order) as a still AVIF with libaom.
 * quality 0..100 maps to the quantizer (the aom option "cq-level") as
 * ((100 - quality) * 63 + 50) / 100 within the range 0..63; tune is the
 * value of libaom's option "tune". depth_override above 0 fixes the output
 * depth, else it is 8 for 8-bit samples and 12 for 16-bit ones. */
int avif_encode_still(const uint8_t *pixels, uint32_t width, uint32_t height,
                      uint32_t row_bytes, int channels, int sample_depth,
                      int quality, int speed, int subsample_420,
                      int depth_override, int color_primaries,
                      int transfer_characteristics, int matrix_coefficients,
                      int auto_tiling, int tile_rows_log2, int tile_cols_log2,
                      int threads, const char *tune, const uint8_t *icc,
                      size_t icc_length, CodecImported imported, void *context,
                      uint8_t **out, size_t *out_length, char *error,
                      size_t error_size);

/* The quantizer avif_encode_still uses for a quality (0..100). */
int avif_quantizer_for_quality(int quality);

/* Shared by the layer's files: a formatted one-line error, and a copy of
 * bytes into a fresh malloc buffer. */
void codec_set_error(char *error, size_t error_size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int codec_copy_out(const uint8_t *bytes, size_t size, uint8_t **out,
                   size_t *out_length, char *error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif /* TESS_CODEC_C_TESS_CODEC_H_ */
