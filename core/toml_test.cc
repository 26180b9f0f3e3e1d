/*
 * Checks the TOML parser from the outside: parse takes a text and gives either a document Value or
 * an error with a message and a span. Many cases are rows of a local table run through one loop,
 * with the row's text streamed into the failure so that a broken row can be told apart. Texts
 * expected to parse usually go through parse_ok and are read back with find, table, array and the
 * typed getters, while refused ones are compared by message and byte offset. The offsets belong to
 * the text beside them, so changing a text means recounting them.
 */
#include "core/toml.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tess::toml {
namespace {

// A failed parse is reported with the text and the parser's message but does not stop the test,
// since gtest's fatal assertions cannot be used in a function that returns a value. The caller
// then gets a default Value in place of the document.
Value parse_ok(std::string_view text) {
  auto doc = parse(text);
  EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message);
  return doc ? std::move(*doc) : Value();
}

// The text that a span covers.
std::string_view covered(std::string_view text, Span span) {
  // Spans are half-open byte ranges, so {0, 4} covers the four bytes of `name`. The view points
  // into `text`, which has to outlive it.
  return text.substr(span.begin, span.end - span.begin);
}

// Spans cover the source as written, not the decoded value: the string keeps its quotes and its
// escape, and the comment behind it is left out. A table opened by a header takes the whole header
// as its value span, and so does a parent created on the way, such as log in [log.file], while the
// key span covers just that one part of the name.
TEST(Toml, KeysAndValuesCarryTheirSpans) {
  const std::string_view text =
      "name = \"x\\ty\"  # comment\n"
      "\"quoted key\" = [1, 2]\n"
      "inline = { a = 1.5, b = true }\n"
      "when = 1979-05-27 07:32:00Z\n"
      "[ webp ]\n"
      "quality = 90\n"
      "[log.file]\n";
  Value doc = parse_ok(text);
  struct Case {
    std::string key;
    std::string_view key_text;
    std::string_view value_text;
  } cases[] = {
      {"name", "name", "\"x\\ty\""},
      {"quoted key", "\"quoted key\"", "[1, 2]"},
      {"inline", "inline", "{ a = 1.5, b = true }"},
      {"when", "when", "1979-05-27 07:32:00Z"},
      {"webp", "webp", "[ webp ]"},
      {"log", "log", "[log.file]"},
  };
  for (const Case& c : cases) {
    const Entry& entry = doc.table().at(c.key);
    EXPECT_EQ(covered(text, entry.key_span), c.key_text) << c.key;
    EXPECT_EQ(covered(text, entry.value.span()), c.value_text) << c.key;
  }
  const Entry& quality = doc.find("webp")->table().at("quality");
  EXPECT_EQ(covered(text, quality.key_span), "quality");
  EXPECT_EQ(covered(text, quality.value.span()), "90");
  const Value& inline_table = *doc.find("inline");
  EXPECT_EQ(covered(text, inline_table.find("a")->span()), "1.5");
  EXPECT_EQ(covered(text, doc.find("quoted key")->array()[1].span()), "2");
  // The document's own span runs over the whole text, comment and final newline included.
  EXPECT_EQ(doc.span(), (Span{0, text.size()}));
}

// Keys come back sorted by unsigned bytes, whatever their order in the text: the empty key first,
// capitals (from 0x41) before small letters (from 0x61), and the key starting with 0xC3 after z
// (0x7A). Comparing signed chars would put that last key before A.
TEST(Toml, TablesIterateInByteOrderOfTheKey) {
  Value doc = parse_ok("b = 1\na = 2\nB = 3\n\"\xc3\xa9\" = 4\n\"\" = 5\n[z]\n[A]\n");
  std::vector<std::string> keys;
  for (const auto& [key, entry] : doc.table()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "A", "B", "a", "b", "z", "\xc3\xa9"}));
}

TEST(Toml, HeaderInlineAndDottedFormsGiveTheSameTable) {
  for (std::string_view text : {"[webp]\nquality = 90\nlossless_png = true\n",
                                "webp = { quality = 90, lossless_png = true }\n",
                                "webp.quality = 90\nwebp.lossless_png = true\n",
                                "webp = {\n  quality = 90, # 1.1 allows newlines\n  lossless_png = true,\n}\n"}) {
    // The texts differ in form alone, the last one with newlines, a comment and a trailing comma
    // inside the braces, so one set of checks holds for all of them.
    Value doc = parse_ok(text);
    const Value* webp = doc.find("webp");
    // Fatal, because the checks below dereference webp.
    ASSERT_NE(webp, nullptr) << text;
    EXPECT_EQ(webp->kind(), Kind::Table) << text;
    EXPECT_EQ(webp->table().size(), 2u) << text;
    EXPECT_EQ(webp->find("quality")->as_i64(), 90) << text;
    EXPECT_TRUE(webp->find("lossless_png")->as_bool()) << text;
  }
}

// The error points into the later definition, at the one key part that clashes. With the lines
// [a.b.c], [a] and b.d = 1, the first header has already made b and a dotted key may not add to
// it, so the span is b at 8 + 4 = 12, not d. Likewise a header cannot reopen a table made by
// dotted keys or extend an inline one, and [[a]] cannot append to an array written as [].
TEST(Toml, RedefinitionsAreDuplicateKeys) {
  struct Case {
    std::string_view text;
    std::string_view offending;  // the text at the error's span
    size_t at;                   // its offset
  } cases[] = {
      {"a = 1\na = 2\n", "a", 6},
      {"[avif]\nquality = 1\n[avif]\n", "avif", 20},
      {"[a]\nx = 1\n[a]\n", "a", 11},
      {"a.b = 1\n[a]\n", "a", 9},
      {"a.b = 1\n[a.b]\n", "b", 11},
      {"[a]\nb.c = 1\n[a.b]\n", "b", 15},
      {"[a.b]\n[a]\nb.c = 1\n", "b", 10},
      {"[a.b.c]\n[a]\nb.d = 1\n", "b", 12},
      {"a = 1\na.b = 2\n", "a", 6},
      {"a = { b = 1 }\na.c = 2\n", "a", 14},
      {"a = { b = 1 }\n[a.c]\n", "a", 15},
      {"a = { b = 1, b = 2 }\n", "b", 13},
      {"[[a]]\n[a]\n", "a", 7},
      {"a = []\n[[a]]\n", "a", 9},
      {"[a]\n[[a]]\n", "a", 6},
      {"\"a\" = 1\na = 2\n", "a", 8},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, "duplicate key") << c.text;
    EXPECT_EQ(doc.error().span.begin, c.at) << c.text;
    EXPECT_EQ(covered(c.text, doc.error().span), c.offending) << c.text;
  }
}

// The legal neighbours of the duplicates above: [a] may still be written after [a.b] has created a
// in passing, a header may add a new table below one made by dotted keys, and dotted keys may go
// on filling the table they started.
TEST(Toml, AllowedExtensionsOfTables) {
  for (std::string_view text : {"[a.b]\n[a]\nc = 1\n", "[a]\nb.c = 1\n[a.b.d]\n", "[[a]]\n[[a]]\n[a.b]\n",
                                "a.b = 1\na.c = 2\n", "[a]\n[b]\n[a.c]\n"}) {
    EXPECT_TRUE(parse(text).has_value()) << text;
  }
}

TEST(Toml, ArraysOfTablesAppend) {
  Value doc = parse_ok("[[p]]\nx = 1\n[[p]]\nx = 2\n[p.q]\ny = 3\n");
  const Array& p = doc.find("p")->array();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].find("x")->text(), "1");
  // [p.q] refers to the newest element of p, so q lands in p[1].
  EXPECT_EQ(p[1].find("q")->find("y")->text(), "3");
}

// text() gives plain decimal digits without plus sign, underscores or base prefix, so 0xff reads
// as 255 and -0 as 0, which therefore fits the unsigned types too. Each flag says whether that
// getter has a value: 9223372036854775808 is one past the int64_t maximum, so as_i64 is empty and
// the other three are not. A number too wide for all four is still an Integer with its digits
// intact.
TEST(Toml, IntegersKeepTheirExactValue) {
  struct Case {
    std::string_view literal;
    std::string_view digits;
    bool i64, u64, i128, u128;
  } cases[] = {
      {"0", "0", true, true, true, true},
      {"-0", "0", true, true, true, true},
      {"+42", "42", true, true, true, true},
      {"1_000_000", "1000000", true, true, true, true},
      {"-5", "-5", true, false, true, false},
      {"0xff", "255", true, true, true, true},
      {"0o644", "420", true, true, true, true},
      {"0b1010", "10", true, true, true, true},
      {"9223372036854775807", "9223372036854775807", true, true, true, true},
      {"-9223372036854775808", "-9223372036854775808", true, false, true, false},
      {"9223372036854775808", "9223372036854775808", false, true, true, true},
      {"18446744073709551615", "18446744073709551615", false, true, true, true},
      {"18446744073709551616", "18446744073709551616", false, false, true, true},
      {"-9223372036854775809", "-9223372036854775809", false, false, true, false},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105727", false, false,
       true, true},
      {"170141183460469231731687303715884105728", "170141183460469231731687303715884105728", false, false,
       false, true},
      {"-170141183460469231731687303715884105728", "-170141183460469231731687303715884105728", false, false,
       true, false},
      {"-170141183460469231731687303715884105729", "-170141183460469231731687303715884105729", false, false,
       false, false},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455", false, false,
       false, true},
      {"340282366920938463463374607431768211456", "340282366920938463463374607431768211456", false, false,
       false, false},
      {"0xffffffffffffffffffffffffffffffff", "340282366920938463463374607431768211455", false, false, false,
       true},
      {"0x1_0000_0000_0000_0000", "18446744073709551616", false, false, true, true},
  };
  for (const Case& c : cases) {
    std::string text = "n = " + std::string(c.literal);
    Value doc = parse_ok(text);
    const Value& n = *doc.find("n");
    EXPECT_EQ(n.kind(), Kind::Integer) << c.literal;
    EXPECT_EQ(n.text(), c.digits) << c.literal;
    EXPECT_EQ(n.as_i64().has_value(), c.i64) << c.literal;
    EXPECT_EQ(n.as_u64().has_value(), c.u64) << c.literal;
    EXPECT_EQ(n.as_i128().has_value(), c.i128) << c.literal;
    EXPECT_EQ(n.as_u128().has_value(), c.u128) << c.literal;
  }
  // Having a value is not enough: the limits must come back exactly. The 128-bit one is compared
  // with == inside EXPECT_TRUE, so gtest handles just a bool.
  Value doc = parse_ok("a = -9223372036854775808\nb = 18446744073709551615\nc = -170141183460469231731687303715884105728");
  EXPECT_EQ(doc.find("a")->as_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(doc.find("b")->as_u64(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(doc.find("c")->as_i128() == std::numeric_limits<__int128>::min());
  EXPECT_FALSE(doc.find("a")->as_u128().has_value());
}

// The overflow flag tells a literal too large for a double from a written infinity: 1e400 and inf
// both give infinity, but the flag is set for 1e400 alone. 1.7976931348623159e308 lies just far
// enough above the largest double to round to infinity. Values too small become 0 without the
// flag; 0.0000000000001e-320 is really 1e-333, below the smallest subnormal.
TEST(Toml, FloatsKeepValueLiteralAndOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view literal;
    double value;
    bool overflow;
  } cases[] = {
      {"1.5", 1.5, false},
      {"-2e3", -2000.0, false},
      {"1_000.25", 1000.25, false},
      {"6.02E+23", 6.02e23, false},
      {"1e400", inf, true},
      {"-1e400", -inf, true},
      {"1.7976931348623159e308", inf, true},
      {"1e-400", 0.0, false},
      {"0.0000000000001e-320", 0.0, false},
      {"inf", inf, false},
      {"-inf", -inf, false},
  };
  for (const Case& c : cases) {
    Value doc = parse_ok("x = " + std::string(c.literal));
    const Value& x = *doc.find("x");
    EXPECT_EQ(x.kind(), Kind::Float) << c.literal;
    EXPECT_EQ(x.as_double(), c.value) << c.literal;
    EXPECT_EQ(x.float_overflow(), c.overflow) << c.literal;
    // A float's text stays as written, so 1_000.25 keeps its underscore, unlike an integer's
    // digits. The parsed string was a temporary and is gone by now, so the Value must not refer to
    // it.
    EXPECT_EQ(x.text(), c.literal) << c.literal;
  }
  // NaN is unequal to itself, so it cannot be a row compared with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(parse_ok("x = nan").find("x")->as_double()));
}

// Fields are checked against the calendar and the clock, not just for digits: 2000 is a leap year
// because 400 divides it, 1900 is not, and second 60 passes while 61 does not. Seconds may be left
// out, and t and z may be lower case. An offset needs its colon, hours below 24 and minutes below
// 60, and is refused on a time without a date.
TEST(Toml, DateTimesAreCheckedStrictly) {
  struct Case {
    std::string_view literal;
    std::optional<Kind> kind;  // nullopt: refused
  } cases[] = {
      {"1979-05-27T07:32:00Z", Kind::OffsetDateTime},
      {"1979-05-27 07:32-07:00", Kind::OffsetDateTime},
      {"1979-05-27t07:32:00.999z", Kind::OffsetDateTime},
      {"1979-05-27T07:32:00", Kind::LocalDateTime},
      {"1979-05-27", Kind::LocalDate},
      {"07:32", Kind::LocalTime},
      {"23:59:60.5", Kind::LocalTime},
      {"2024-02-29", Kind::LocalDate},
      {"2000-02-29", Kind::LocalDate},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2023-04-31", std::nullopt},
      {"2023-13-01", std::nullopt},
      {"2023-00-01", std::nullopt},
      {"24:00:00", std::nullopt},
      {"12:60:00", std::nullopt},
      {"12:00:61", std::nullopt},
      {"12:00:00.", std::nullopt},
      {"1979-05-27T07:32:00+24:00", std::nullopt},
      {"1979-05-27T07:32:00+01:60", std::nullopt},
      {"1979-05-27T07:32:00+0100", std::nullopt},
      {"1979-5-27", std::nullopt},
      {"07:32:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    auto doc = parse("d = " + std::string(c.literal));
    ASSERT_EQ(doc.has_value(), c.kind.has_value()) << c.literal;
    if (!doc) continue;
    const Value& d = *doc->find("d");
    EXPECT_EQ(d.kind(), *c.kind) << c.literal;
    EXPECT_TRUE(d.is_date_time()) << c.literal;
    EXPECT_EQ(d.text(), c.literal) << c.literal;
  }
}

// Raw C++ literals hand the escapes to the parser undecoded. In the multi-line forms a newline
// right after the opening quotes is dropped, and a backslash at a line end swallows the newline
// and the indentation after it, leaving "one two". Five quotes at the end are two of content
// followed by the closing three.
TEST(Toml, StringsAreDecoded) {
  struct Case {
    std::string_view literal;
    std::string_view decoded;
  } cases[] = {
      {R"("a\tb\n\"\\")", "a\tb\n\"\\"},
      {R"("\e[0m \x41\u00e9\U0001F600")", "\x1b[0m A\xc3\xa9\xf0\x9f\x98\x80"},
      {R"('C:\path\*')", R"(C:\path\*)"},
      {"\"\"\"\nline1\nline2\"\"\"", "line1\nline2"},
      {"\"\"\"one \\\n    two\"\"\"", "one two"},
      {"\"\"\"quote\"\"\"\"\"", "quote\"\""},
      {"'''\nraw \\n'''", "raw \\n"},
      {"\"tab\there\"", "tab\there"},
  };
  for (const Case& c : cases) {
    Value doc = parse_ok("s = " + std::string(c.literal));
    EXPECT_EQ(doc.find("s")->text(), c.decoded) << c.literal;
  }
}

// Where the error points depends on its kind: an unterminated string at its opening quote (4), a
// bad escape at its backslash (5), a malformed number at its first digit, and a missing token at
// the place where it was expected, which can be the end of the text, as in "[a" at 2.
TEST(Toml, SyntaxErrorsAreRefusedAtTheirPlace) {
  struct Case {
    std::string_view text;
    std::string_view message;
    size_t at;
  } cases[] = {
      {"a = ", "expected a value", 4},
      {"a = 1 b = 2", "expected a newline after the expression", 6},
      {"a 1", "expected `=` after the key", 2},
      {"= 1", "expected a key", 0},
      {"a = \"\xff\"", "invalid UTF-8", 5},
      {"a = \"\xed\xa0\x80\"", "invalid UTF-8", 5},
      {"a = \"open\nb = 1", "unterminated string", 4},
      {"a = \"\\q\"", "invalid escape sequence", 5},
      {"a = \"\\uD800\"", "escape is not a Unicode scalar value", 5},
      {"a = \"\x01\"", "invalid control character in string", 5},
      {"# \x7f\n", "invalid control character in comment", 2},
      {"a = 1\rb = 2", "expected a newline after the expression", 5},
      {"a = 01", "invalid number", 4},
      {"a = 1__0", "invalid number", 4},
      {"a = [1 2]", "expected `,` or `]` in the array", 7},
      {"a = {b = 1 c = 2}", "expected `,` or `}` in the inline table", 11},
      {"[a", "expected `]`", 2},
      {"[[a]", "expected `]]`", 3},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc.has_value()) << c.text;
    EXPECT_EQ(doc.error().message, c.message) << c.text;
    EXPECT_EQ(doc.error().span.begin, c.at) << c.text;
  }
}

TEST(Toml, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // 200 levels are just past what is accepted, while 100000 would exhaust the stack of a parser
  // that recursed without a limit.
  for (size_t depth : {200u, 100000u}) {
    std::string arrays = "a = " + std::string(depth, '[') + std::string(depth, ']');
    std::string tables = "a = ";
    std::string dotted = "a";
    std::string header = "[a";
    for (size_t i = 0; i < depth; ++i) {
      // The braces are never closed, so the depth has to be refused on the way down, before the
      // parser reaches the end and finds them missing.
      tables += "{a=";
      dotted += ".a";
      header += ".a";
    }
    for (const std::string& text : {arrays, tables, dotted + " = 1", header + "]"}) {
      auto doc = parse(text);
      ASSERT_FALSE(doc.has_value()) << depth;
      // Only a prefix is printed, as the longest of these texts has about 300000 bytes.
      EXPECT_EQ(doc.error().message, "nesting too deep") << text.substr(0, 10);
    }
  }
  // A moderate depth of 100 must still parse, so the limit cannot be set too low.
  EXPECT_TRUE(parse("a = " + std::string(100, '[') + std::string(100, ']')).has_value());
}

TEST(Toml, ByteOrderMarkIsSkipped) {
  // The literal is split because the a would otherwise be read as another hex digit of \xbf. The
  // mark's three bytes are skipped but still count in offsets, which puts the 1 at 3 + 4 = 7.
  Value doc = parse_ok("\xef\xbb\xbf" "a = 1\n");
  EXPECT_EQ(doc.find("a")->span(), (Span{7, 8}));
}

}  // namespace
}  // namespace tess::toml
