/*
 * Pins the exact text of numbers and JSON objects, byte for byte. The float tests probe the
 * exponents where plain notation gives way to scientific, for both widths; the writer tests build
 * whole objects and compare the finished string. A change of spacing, member order or number form
 * shows up as a failure here.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/float_text.h"

namespace tess {
namespace {

TEST(JsonFloat, DoubleForms) {
  // 1e15 and 1e16, like 0.00001 and 0.000001, lie on either side of the limits for double, so a
  // limit moved by one fails. Negative zero must keep its sign.
  const std::pair<double, const char*> cases[] = {
      {0.05, "0.05"},         {0.0, "0.0"},        {-0.0, "-0.0"},      {80.0, "80.0"},
      {100.0, "100.0"},       {75.5, "75.5"},      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},        {1.5e16, "1.5e+16"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {-2.5, "-2.5"},         {0.1, "0.1"},        {123456.789, "123456.789"},
      {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << text;
}

TEST(JsonFloat, SingleForms) {
  // The limits for float differ: 1e13f is already scientific, while 0.000001f is still plain. 0.1f
  // would show extra digits if it were widened to double on the way.
  const std::pair<float, const char*> cases[] = {
      {80.0f, "80.0"}, {0.1f, "0.1"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},
      {0.000001f, "0.000001"}, {1e-7f, "1e-7"}, {0.0f, "0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(json_float_text(value), text) << text;
}

TEST(PlainFloat, MessageForms) {
  EXPECT_EQ(plain_float_text(2.0), "2");
  EXPECT_EQ(plain_float_text(1.5), "1.5");
  EXPECT_EQ(plain_float_text(1e20), "100000000000000000000");
  EXPECT_EQ(plain_float_text(-0.001), "-0.001");
  EXPECT_EQ(plain_float_text(std::numeric_limits<double>::infinity()), "inf");
  // The nearest double lies slightly below 1e23, yet its shortest digits are a single "1"; the
  // rest is zeros added by the layout, not the exact stored value.
  EXPECT_EQ(plain_float_text(1e23), "100000000000000000000000");
  EXPECT_EQ(plain_float_text(0.1f), "0.1");
  EXPECT_EQ(plain_float_text(100.5f), "100.5");
  EXPECT_EQ(plain_float_text(1e30f), "1000000000000000000000000000000");
  EXPECT_EQ(plain_float_text(std::nanf("")), "NaN");
}

TEST(JsonWriter, MembersAndEscapes) {
  JsonObjectWriter w;
  // Covers the short escapes, a control character without one, and a two-byte UTF-8 character that
  // must pass through unescaped.
  write_json_str_field(w, "a", "x\"\\\b\t\n\f\r\x01\xc3\xa9");
  write_json_text_entry(w, "b", std::nullopt);
  write_json_text_entry(w, "c", std::string("t"));
  write_json_u32_field(w, "d", 0);
  // The largest 64-bit value, which would lose digits if it went through a double.
  write_json_u64_entry(w, "e", 18446744073709551615ull);
  write_json_bool_field(w, "f", false);
  // An empty list still writes its member, as "[]".
  write_json_str_list_field(w, "g", {});
  write_json_str_list_field(w, "h", {"jpg", "png"});
  write_json_raw_field(w, "i", "{\"j\":-1}");
  // std::move is required because finish() accepts just an rvalue.
  EXPECT_EQ(std::move(w).finish(),
            "{\"a\":\"x\\\"\\\\\\b\\t\\n\\f\\r\\u0001\xc3\xa9\",\"b\":null,\"c\":\"t\",\"d\":0,"
            "\"e\":18446744073709551615,\"f\":false,\"g\":[],\"h\":[\"jpg\",\"png\"],\"i\":{\"j\":-1}}");
}

// A realistic object that mixes the field types. The calls are in the order of the expected
// members, since the writer neither sorts nor regroups them.
TEST(JsonWriter, DefaultConversionSettingsText) {
  JsonObjectWriter w;
  write_json_str_field(w, "policy", "webp");
  write_json_f64_field(w, "min_saving", 0.05);
  write_json_str_list_field(w, "extensions", {"jpg", "jpeg", "png", "gif"});
  write_json_str_field(w, "icc", "keep");
  // Takes the float path and must give "80.0", not "80", while the integer fields get no fraction.
  write_json_f32_field(w, "webp_quality", 80.0f);
  write_json_bool_field(w, "webp_lossless_png", false);
  write_json_str_field(w, "avif_preset", "balanced");
  write_json_u32_field(w, "avif_quality", 60);
  write_json_u64_entry(w, "max_pixels", 50000000);
  write_json_u32_field(w, "max_frames", 10000);
  write_json_u64_entry(w, "min_size", 5120);
  write_json_u64_entry(w, "max_size", 10485760);
  write_json_bool_field(w, "compare_inode", false);
  const std::string text = std::move(w).finish();
  EXPECT_EQ(text,
            "{\"policy\":\"webp\",\"min_saving\":0.05,\"extensions\":[\"jpg\",\"jpeg\",\"png\",\"gif\"],"
            "\"icc\":\"keep\",\"webp_quality\":80.0,\"webp_lossless_png\":false,\"avif_preset\":\"balanced\","
            "\"avif_quality\":60,\"max_pixels\":50000000,\"max_frames\":10000,\"min_size\":5120,"
            "\"max_size\":10485760,\"compare_inode\":false}");
  // The length is checked apart from the text, so an edit to the expected string that changes its
  // size is noticed as well.
  EXPECT_EQ(text.size(), 276u);
}

}  // namespace
}  // namespace tess
