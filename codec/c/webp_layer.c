/*
 * Encodes still pictures and lossless animations as WebP through libwebp. A still goes through one
 * call, webp_encode_still; an animation goes through webp_anim_new, one webp_anim_add per frame,
 * webp_anim_finish and webp_anim_free, with its state in a WebpAnimEncoder. Both end in hand_over,
 * which passes libwebp's buffer on without a copy, or first has webp_set_chunks rewrite it when an
 * ICC profile or a loop count is to be added.
 */
#include <stdlib.h>
#include <string.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include "codec/c/tess_codec.h"

/* State of one animation between calls. canvas is allocated once and overwritten by each frame,
   config is the lossless setting used for every frame, and frames counts the successful adds,
   which gives error messages a frame index from 0. */
struct WebpAnimEncoder {
  WebPAnimEncoder *encoder;
  WebPConfig config;
  int frames;
  WebPPicture canvas;
};

static void clear_outputs(uint8_t **out, size_t *out_length, char *error,
                          size_t error_size) {
  *out = NULL;
  *out_length = 0;
  if (error != NULL && error_size > 0) error[0] = '\0';
}

/* Rewrites data through the mux: the loop count (only on an animated
 * result) and the ICCP chunk. */
static int webp_set_chunks(const WebPData *data, const uint8_t *icc,
                           size_t icc_length, int set_loop, int loop_count,
                           WebPData *out, char *error, size_t error_size) {
  /* The 1 makes the mux keep its own copy of data, which stays the caller's to clear. */
  WebPMux *mux = WebPMuxCreate(data, 1);
  if (mux == NULL) {
    codec_set_error(error, error_size, "could not create WebP mux");
    return 0;
  }
  int ok = 0;
  uint32_t flags = 0;
  if (WebPMuxGetFeatures(mux, &flags) != WEBP_MUX_OK) {
    codec_set_error(error, error_size, "could not read WebP features");
    goto done;
  }
  /* A still result has no animation parameters to read, so asking for them would turn a good
     encode into a failure. */
  if (set_loop && (flags & ANIMATION_FLAG)) {
    WebPMuxAnimParams params;
    /* Read first and written back, so that the background colour survives the change of loop
       count. */
    if (WebPMuxGetAnimationParams(mux, &params) != WEBP_MUX_OK) {
      codec_set_error(error, error_size, "could not read animation parameters");
      goto done;
    }
    params.loop_count = loop_count;
    if (WebPMuxSetAnimationParams(mux, &params) != WEBP_MUX_OK) {
      codec_set_error(error, error_size, "could not set loop count");
      goto done;
    }
  }
  if (icc != NULL && icc_length > 0) {
    WebPData chunk = {icc, icc_length};
    if (WebPMuxSetChunk(mux, "ICCP", &chunk, 1) != WEBP_MUX_OK) {
      codec_set_error(error, error_size, "could not set ICC chunk");
      goto done;
    }
  }
  /* The failures above leave out uninitialised, so a caller may neither read nor clear it when
     this function returns 0. */
  WebPDataInit(out);
  if (WebPMuxAssemble(mux, out) != WEBP_MUX_OK) {
    WebPDataClear(out);
    codec_set_error(error, error_size, "could not assemble WebP");
    goto done;
  }
  ok = 1;
done:
  WebPMuxDelete(mux);
  return ok;
}

/* Hands data, a buffer of libwebp's that this takes, to the caller, who
 * frees it (free): as it is, or rewritten with the ICC profile and loop count
 * when given. */
static int hand_over(WebPData *data, const uint8_t *icc, size_t icc_length,
                     int set_loop, int loop_count, uint8_t **out,
                     size_t *out_length, char *error, size_t error_size) {
  /* loop_count is ignored unless set_loop is set. With neither addition the encoded bytes go out
     as they are. */
  if (set_loop || (icc != NULL && icc_length > 0)) {
    WebPData rewritten;
    const int ok = webp_set_chunks(data, icc, icc_length, set_loop, loop_count,
                                   &rewritten, error, error_size);
    /* Cleared on success and failure alike: data is used up either way, and callers have nothing
       left to free. */
    WebPDataClear(data);
    if (!ok) return 0;
    *data = rewritten;
  }
  *out = (uint8_t *)data->bytes;
  *out_length = data->size;
  /* The bytes now belong to the caller; emptying data keeps a later WebPDataClear from freeing
     them. */
  WebPDataInit(data);
  return 1;
}

/* Needs width, height and use_argb set beforehand: the import allocates the picture's planes from
   them and stores ARGB or YUV accordingly. stride is in bytes. */
static int import_pixels(WebPPicture *picture, const uint8_t *pixels,
                         int stride, int channels, char *error,
                         size_t error_size) {
  int ok;
  if (channels == 4) {
    ok = WebPPictureImportRGBA(picture, pixels, stride);
  } else if (channels == 3) {
    ok = WebPPictureImportRGB(picture, pixels, stride);
  } else {
    codec_set_error(error, error_size, "unsupported channel count %d", channels);
    return 0;
  }
  if (!ok) {
    codec_set_error(error, error_size, "could not import pixels (error %d)",
                    (int)picture->error_code);
  }
  return ok;
}

int webp_encode_still(const uint8_t *pixels, int width, int height, int stride,
                      int channels, int lossless, float quality,
                      int thread_level, const uint8_t *icc, size_t icc_length,
                      CodecImported imported, void *context, uint8_t **out,
                      size_t *out_length, char *error, size_t error_size) {
  clear_outputs(out, out_length, error, error_size);
  WebPConfig config;
  WebPPicture picture;
  /* Both return 0 when the headers and the linked library have incompatible versions. Nothing is
     allocated yet, so a plain return is enough. */
  if (!WebPConfigInit(&config) || !WebPPictureInit(&picture)) {
    codec_set_error(error, error_size, "libwebp version mismatch");
    return 0;
  }
  WebPMemoryWriter writer;
  /* Comes before the first jump to done, where the writer is cleared. */
  WebPMemoryWriterInit(&writer);
  int ok = 0;
  config.lossless = lossless ? 1 : 0;
  /* In lossless mode quality would mean compression effort, so libwebp's default stays in place. */
  if (!lossless) config.quality = quality;
  config.thread_level = thread_level ? 1 : 0;
  if (!WebPValidateConfig(&config)) {
    codec_set_error(error, error_size, "invalid WebP configuration");
    goto done;
  }
  picture.width = width;
  picture.height = height;
  /* Lossless coding works on ARGB, lossy coding on YUV; choosing here makes the import convert
     straight to the right form. */
  picture.use_argb = lossless ? 1 : 0;
  if (!import_pixels(&picture, pixels, stride, channels, error, error_size)) {
    goto done;
  }
  if (imported != NULL) imported(context);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    codec_set_error(error, error_size, "WebP encode failed (error %d)",
                    (int)picture.error_code);
    goto done;
  }
  /* Freed before hand_over, which may need memory for a second copy of the file. The free at done
     then finds an empty picture and does nothing. */
  WebPPictureFree(&picture);  /* the encoded bytes need it no longer */
  WebPData encoded = {writer.mem, writer.size};
  /* Without this reset, the clear at done would free bytes that hand_over has already released or
     given to the caller. */
  WebPMemoryWriterInit(&writer); /* its bytes are handed over */
  ok = hand_over(&encoded, icc, icc_length, 0, 0, out, out_length, error,
                 error_size);
done:
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  return ok;
}

WebpAnimEncoder *webp_anim_new(int width, int height, uint32_t background_argb,
                               int thread_level, char *error,
                               size_t error_size) {
  if (error != NULL && error_size > 0) error[0] = '\0';
  WebpAnimEncoder *anim = calloc(1, sizeof(*anim));
  if (anim == NULL) {
    codec_set_error(error, error_size, "out of memory");
    return NULL;
  }
  WebPAnimEncoderOptions options;
  if (!WebPConfigInit(&anim->config) || !WebPAnimEncoderOptionsInit(&options) ||
      !WebPPictureInit(&anim->canvas)) {
    codec_set_error(error, error_size, "libwebp version mismatch");
    free(anim);
    return NULL;
  }
  anim->config.lossless = 1;
  anim->config.thread_level = thread_level ? 1 : 0;
  /* Least and greatest distance between key frames. libwebp wants kmin to be at least kmax / 2 +
     1, here 17 / 2 + 1 = 9, so a change to one must respect the other. */
  options.kmin = 9;
  options.kmax = 17;
  options.anim_params.bgcolor = background_argb;
  if (!WebPValidateConfig(&anim->config)) {
    codec_set_error(error, error_size, "invalid WebP configuration");
    free(anim);
    return NULL;
  }
  anim->canvas.width = width;
  anim->canvas.height = height;
  anim->canvas.use_argb = 1;
  if (!WebPPictureAlloc(&anim->canvas)) {
    codec_set_error(error, error_size, "could not allocate canvas");
    free(anim);
    return NULL;
  }
  anim->encoder = WebPAnimEncoderNew(width, height, &options);
  if (anim->encoder == NULL) {
    codec_set_error(error, error_size, "could not create animation encoder");
    WebPPictureFree(&anim->canvas);
    free(anim);
    return NULL;
  }
  return anim;
}

int webp_anim_add(WebpAnimEncoder *anim, const uint32_t *argb,
                  int timestamp_ms, char *error, size_t error_size) {
  if (error != NULL && error_size > 0) error[0] = '\0';
  const int width = anim->canvas.width;
  /* Copied row by row because the canvas may pad its rows while argb is packed: with width 3 and
     argb_stride 4, row 2 starts at 8 in the canvas and at 6 in argb. The casts keep the products
     from overflowing int. */
  for (int row = 0; row < anim->canvas.height; ++row) {
    memcpy(anim->canvas.argb + (size_t)row * anim->canvas.argb_stride,
           argb + (size_t)row * width, (size_t)width * 4);
  }
  if (!WebPAnimEncoderAdd(anim->encoder, &anim->canvas, timestamp_ms,
                          &anim->config)) {
    codec_set_error(error, error_size, "could not add frame %d: %s",
                    anim->frames, WebPAnimEncoderGetError(anim->encoder));
    return 0;
  }
  anim->frames++;
  return 1;
}

int webp_anim_finish(WebpAnimEncoder *anim, int end_timestamp_ms,
                     int set_loop, int loop_count, const uint8_t *icc,
                     size_t icc_length, uint8_t **out, size_t *out_length,
                     char *error, size_t error_size) {
  clear_outputs(out, out_length, error, error_size);
  /* A null frame marks the end, and its timestamp sets how long the last frame lasts: with frames
     at 0 and 100 and an end at 250, the last one shows for 150 ms. */
  if (!WebPAnimEncoderAdd(anim->encoder, NULL, end_timestamp_ms, NULL)) {
    codec_set_error(error, error_size, "could not flush animation: %s",
                    WebPAnimEncoderGetError(anim->encoder));
    return 0;
  }
  WebPData assembled;
  WebPDataInit(&assembled);
  if (!WebPAnimEncoderAssemble(anim->encoder, &assembled)) {
    codec_set_error(error, error_size, "could not assemble animation: %s",
                    WebPAnimEncoderGetError(anim->encoder));
    WebPDataClear(&assembled);
    return 0;
  }
  return hand_over(&assembled, icc, icc_length, set_loop, loop_count, out,
                   out_length, error, error_size);
}

void webp_anim_free(WebpAnimEncoder *anim) {
  if (anim == NULL) return;
  WebPAnimEncoderDelete(anim->encoder);
  WebPPictureFree(&anim->canvas);
  free(anim);
}
