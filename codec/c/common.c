/*
 * Formats error text into an optional buffer and copies results into malloc blocks that the caller
 * then owns.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "codec/c/tess_codec.h"

void codec_set_error(char *error, size_t error_size, const char *format, ...) {
  if (error == NULL || error_size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(error, error_size, format, args);
  va_end(args);
}

int codec_copy_out(const uint8_t *bytes, size_t size, uint8_t **out,
                   size_t *out_length, char *error, size_t error_size) {
  /* malloc(0) may return null, which would pass for a lack of memory. */
  uint8_t *buffer = malloc(size == 0 ? 1 : size);
  if (buffer == NULL) {
    codec_set_error(error, error_size, "out of memory");
    return 0;
  }
  /* bytes may be null when size is 0. */
  if (size > 0) memcpy(buffer, bytes, size);
  *out = buffer;
  *out_length = size;
  return 1;
}
