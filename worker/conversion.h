// The vocabulary that the steps of one conversion share: what converting an
// original can come to, the variants it adopts, the time its files carry and
// the formats each policy makes.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codec/types.h"
#include "core/config/enums.h"
#include "core/error.h"
#include "core/layout.h"
#include "core/record.h"

namespace tess {

// The formats a policy makes, in the order they are converted, written and
// logged: webp [webp], avif [avif], smallest [avif, webp].
std::span<const VariantFormat> policy_formats(Policy policy);

// Every format, whether the policy makes it or not.
inline constexpr std::array<VariantFormat, 2> kAllFormats{VariantFormat::Webp,
                                                          VariantFormat::Avif};

// The record's outcome for one format.
const std::optional<Outcome>& outcome_of(const Record& record, VariantFormat format);

struct ImageConverted {
  Record record;
};
struct ImageFresh {};
struct ImageDiskLow {};
struct ImageNotOurs {};
struct ImagePruned {};
struct ImageChanged {};
using ImageResult = std::variant<ImageConverted, ImageFresh, ImageDiskLow, ImageNotOurs,
                                 ImagePruned, ImageChanged, CoreError>;

struct AdoptedVariant {
  VariantFormat format;
  Bytes bytes;  // the encoder's own, moved here
};

// The modification time of a variant or marker file: the original's.
using ModifiedTime = std::chrono::system_clock::time_point;

}  // namespace tess
