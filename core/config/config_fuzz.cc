// Fuzz target over the configuration reader: any text either gives a
// validated Config or is refused with a configuration message. Nothing may
// crash, leak or throw.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/config/fingerprint.h"
#include "core/config/input.h"
#include "core/config/model.h"
#include "core/config/validate.h"
#include "core/utf8.h"

namespace {

void expect_refusal(const tess::CoreError& error) {
  if (error.kind == tess::ErrorKind::Configuration && !error.message.empty()) return;
  std::fprintf(stderr, "unexpected configuration error: %s\n", tess::fmt_core_error(error).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The loader refuses a file that is not UTF-8 before it parses anything.
  if (!tess::is_valid_utf8(text)) return 0;
  auto input = tess::parse_config_text(text);
  if (!input) {
    expect_refusal(input.error());
    return 0;
  }
  const tess::PlatformDirs dirs{"/etc/tessaline", "/var/lib/tessaline", tess::Platform::Linux};
  for (tess::Form form : {tess::Form::Watch, tess::Form::Batch}) {
    auto config = tess::build_config(form, *input, "/srv/conf", dirs);
    if (!config) {
      expect_refusal(config.error());
      continue;
    }
    if (auto valid = tess::validate_config(*config, dirs); !valid) {
      std::fprintf(stderr, "a built configuration fails validation: %s\n", valid.error().message.c_str());
      std::abort();
    }
    if (tess::conversion_fingerprint(*config).empty()) std::abort();
  }
  return 0;
}
