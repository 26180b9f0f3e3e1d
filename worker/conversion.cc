/*
 * Maps policies to their formats and formats to their slot in a record; the returned spans view
 * constants with static storage, so they never dangle.
 */
#include "worker/conversion.h"

namespace tess {

namespace {

constexpr std::array<VariantFormat, 1> kWebpOnly{VariantFormat::Webp};
constexpr std::array<VariantFormat, 1> kAvifOnly{VariantFormat::Avif};
constexpr std::array<VariantFormat, 2> kAvifThenWebp{VariantFormat::Avif, VariantFormat::Webp};

}  // namespace

std::span<const VariantFormat> policy_formats(Policy policy) {
  switch (policy) {
    case Policy::Avif: return kAvifOnly;
    case Policy::Smallest: return kAvifThenWebp;
    case Policy::Webp: break;
  }
  // Also reached by a value outside the enumerators.
  return kWebpOnly;
}

const std::optional<Outcome>& outcome_of(const Record& record, VariantFormat format) {
  return format == VariantFormat::Webp ? record.webp : record.avif;
}

}  // namespace tess
