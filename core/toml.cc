/*
 * Parses a TOML text into a tree of Value objects and converts its numbers on request. parse()
 * runs a Parser over the text; a syntax error is thrown as Failure from any depth and caught
 * there, so callers see a tree or one ParseError. The Parser checks the UTF-8 of the whole text
 * first, then works through it line by line with a single forward-moving position. Each table
 * records its origin, which decides whether later headers and dotted keys may add to it. Integers
 * stay decimal text in the tree, so their size is checked when a caller asks for a particular
 * type.
 */
#include "core/toml.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/utf8.h"

namespace tess::toml {

namespace {

// Deepest nesting of tables and arrays accepted, so that neither parsing nor
// any later walk over the tree can exhaust the stack.
constexpr int kMaxDepth = 128;

// Shared by every clash between plain keys, dotted keys and headers.
constexpr std::string_view kDuplicate = "duplicate key";

// Thrown inside the parser only; parse() turns it into a ParseError.
struct Failure {
  ParseError error;
};

// Does not return, so the parsing functions need no error results of their own; unwinding discards
// the half-built tree.
[[noreturn]] void fail(std::string_view message, Span span) {
  throw Failure{ParseError{std::string(message), span}};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character that is_hex accepts. Setting bit 0x20 turns an upper-case letter into lower
// case, so 'B' and 'b' both give 11.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Also used to find the end of number and date tokens.
bool is_bare_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

// Control characters that may not appear in comments and strings.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Runs before parsing because take_char relies on it: a sequence length of 0 there would leave the
// position where it is and the loop would not end.
void validate_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t n = utf8_sequence_length(s, pos);
    if (n == 0) fail("invalid UTF-8", Span{pos, pos + 1});
    pos += n;
  }
}

// Converts digits in `base` (2, 8, 10 or 16; no sign, no underscores) to
// canonical decimal, exactly and whatever the length.
std::string to_decimal(std::string_view digits, int base) {
  // Each new digit multiplies the number so far by the base and adds itself. With "ff" the list
  // goes from 15 to 15 × 16 + 15 = 255. A limb times 16 plus a carry fits easily in 64 bits.
  constexpr uint32_t kLimb = 1000000000;
  std::vector<uint32_t> limbs;  // little-endian, base 10^9
  for (char c : digits) {
    uint64_t carry = hex_value(c);
    for (uint32_t& limb : limbs) {
      uint64_t v = uint64_t{limb} * base + carry;
      limb = static_cast<uint32_t>(v % kLimb);
      carry = v / kLimb;
    }
    // What is left over becomes a new highest limb. Leading zeros leave no carry, so they add
    // none, and an input of zeros ends with an empty list.
    while (carry != 0) {
      limbs.push_back(static_cast<uint32_t>(carry % kLimb));
      carry /= kLimb;
    }
  }
  if (limbs.empty()) return "0";
  std::string out = std::to_string(limbs.back());
  // Lower limbs are filled to nine digits, or zeros inside the number would be lost: limbs 5 and 1
  // print as "1" and "000000005".
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

// Parses canonical decimal into an unsigned 128-bit magnitude; nullopt when
// it does not fit.
std::optional<unsigned __int128> magnitude(std::string_view digits) {
  unsigned __int128 v = 0;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  for (char c : digits) {
    unsigned d = c - '0';
    // Tested before multiplying, since v * 10 + d fits exactly when v is at most (kMax - d) / 10.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The value of a float literal whose conversion was out of range: infinite
// when the leading significant digit lies above the decimal point, else zero.
double out_of_range_value(std::string_view literal, bool negative) {
  // Works on the place of the first nonzero digit relative to the point. "12.5" gives 2 and "0.05"
  // gives -1; the exponent is then added, so "1e400" gives 401 and infinity, and "1e-400" gives
  // -399 and zero.
  size_t e = literal.find_first_of("eE");
  std::string_view mantissa = literal.substr(0, e);
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view exp = literal.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    for (char c : exp) {
      // Stops adding digits once the exponent reaches 2^40, so an exponent of any length cannot
      // overflow.
      if (is_digit(c) && exponent < (int64_t{1} << 40)) exponent = exponent * 10 + (c - '0');
    }
    if (neg) exponent = -exponent;
  }
  size_t point = mantissa.find('.');
  if (point == std::string_view::npos) point = mantissa.size();
  size_t first = mantissa.find_first_of("123456789");
  int64_t position = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
  double v = position + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

// The month must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

// A recursive-descent parser: arrays and inline tables call back into parse_value with a greater
// depth. Positions and spans are byte offsets into the text, not characters or lines.
class Parser {
 public:
  explicit Parser(std::string_view text) : src_(text) {}

  Value parse_document() {
    validate_utf8(src_);
    // Skips a byte order mark, but offsets still count from the start of the text.
    if (src_.starts_with("\xef\xbb\xbf")) pos_ = 3;
    Value root;
    root.span_ = Span{0, src_.size()};
    // The table that key/value lines go into: the root until the first header, then the one each
    // header returns. It is replaced at every header, since adding an array element may move the
    // earlier ones.
    Value* current = &root;
    int depth = 0;
    while (true) {
      skip_ws();
      if (at_end()) break;
      if (peek() == '[') {
        current = parse_header(root, &depth);
      } else if (peek() != '#' && !at_newline()) {
        parse_key_value(*current, depth);
      }
      end_line();
    }
    return root;
  }

 private:
  struct KeyPart {
    std::string name;
    Span span;
  };
  using Key = std::vector<KeyPart>;

  bool at_end() const { return pos_ >= src_.size(); }
  // Gives NUL past the end, so lookahead needs no bounds check. A NUL in the text looks the same,
  // which is why loops also ask at_end().
  char peek(size_t ahead = 0) const { return pos_ + ahead < src_.size() ? src_[pos_ + ahead] : '\0'; }
  bool looking_at(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  // A carriage return on its own is no newline.
  bool at_newline() const { return peek() == '\n' || looking_at("\r\n"); }
  // Empty at the end of the text, so an error there does not point past it.
  Span here() const { return Span{pos_, std::min(pos_ + 1, src_.size())}; }
  [[noreturn]] void fail_here(std::string_view message) const { fail(message, here()); }

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  void skip_comment() {
    if (peek() != '#') return;
    while (!at_end() && peek() != '\n') {
      // A CRLF ends the comment; a lone carriage return falls through to the control character
      // check and is refused.
      if (peek() == '\r' && peek(1) == '\n') break;
      if (is_control(peek())) fail_here("invalid control character in comment");
      ++pos_;
    }
  }

  // Consumes a newline; false when there is none here.
  bool newline() {
    if (peek() == '\n') {
      ++pos_;
      return true;
    }
    if (looking_at("\r\n")) {
      pos_ += 2;
      return true;
    }
    return false;
  }

  // After an expression: white space, an optional comment, then a newline or
  // the end of the text.
  void end_line() {
    skip_ws();
    skip_comment();
    if (!at_end() && !newline()) fail_here("expected a newline after the expression");
  }

  // White space, comments and newlines, as allowed inside arrays and inline
  // tables.
  void skip_blank() {
    // Each round takes one line's blanks and comment, and the loop ends at the first place without
    // a newline.
    while (true) {
      skip_ws();
      skip_comment();
      if (!newline()) return;
    }
  }

  static void check_depth(int depth, Span span) {
    if (depth > kMaxDepth) fail("nesting too deep", span);
  }

  // --- Keys ---

  Key parse_key() {
    // Holds at least one part on return, which callers rely on when they use back(). White space
    // around the dots is allowed, as in "a . b".
    Key key;
    while (true) {
      skip_ws();
      key.push_back(parse_simple_key());
      skip_ws();
      if (peek() != '.') return key;
      ++pos_;
    }
  }

  KeyPart parse_simple_key() {
    size_t begin = pos_;
    if (peek() == '"' || peek() == '\'') {
      // Has to come before the ordinary string case, which would read the first two quotes as an
      // empty key.
      if (looking_at("\"\"\"") || looking_at("'''")) fail_here("a key cannot be a multi-line string");
      std::string name = peek() == '"' ? parse_basic_string() : parse_literal_string();
      return KeyPart{std::move(name), Span{begin, pos_}};
    }
    while (is_bare_key_char(peek())) ++pos_;
    // An empty bare key is refused, though the quoted key "" is accepted.
    if (pos_ == begin) fail_here("expected a key");
    return KeyPart{std::string(src_.substr(begin, pos_ - begin)), Span{begin, pos_}};
  }

  // --- Tables ---

  static Value new_table(Value::Origin origin, Span span) {
    // The origin sets what may be added later. An ImplicitHeader table may still get a header of
    // its own, a Dotted one takes more dotted keys, and an Inline one takes nothing more.
    Value t;
    t.origin_ = origin;
    t.span_ = span;
    return t;
  }

  // Parses "[key]" or "[[key]]" and returns the table that the following
  // key/value pairs go into.
  Value* parse_header(Value& root, int* depth) {
    size_t begin = pos_;
    // The two brackets must touch: "[ [a]]" is read as a plain header and fails at its key.
    bool array = looking_at("[[");
    pos_ += array ? 2 : 1;
    Key key = parse_key();
    if (!looking_at(array ? "]]" : "]")) fail_here(array ? "expected `]]`" : "expected `]`");
    pos_ += array ? 2 : 1;
    Span span{begin, pos_};
    *depth = static_cast<int>(key.size());
    // A header starts from the root, so its depth is its number of parts: 2 for [a.b].
    check_depth(*depth, span);

    Value* table = &root;
    // Walks every part but the last; a key of one part stays at the root.
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      table = &descend_for_header(*table, key[i], span);
    }
    const KeyPart& last = key.back();
    auto it = table->table_.find(last.name);
    if (array) {
      if (it == table->table_.end()) {
        Value list = Value::make_array({}, span);
        list.origin_ = Value::Origin::TableArray;
        // The list is stored before its first element is added, so the pointer returned below
        // refers to the element in the tree.
        it = table->table_.emplace(last.name, Entry{last.span, std::move(list)}).first;
      } else if (it->second.value.origin_ != Value::Origin::TableArray) {
        fail(kDuplicate, last.span);
      }
      Array& items = it->second.value.array_;
      items.push_back(new_table(Value::Origin::Header, span));
      return &items.back();
    }
    if (it == table->table_.end()) {
      it = table->table_.emplace(last.name, Entry{last.span, new_table(Value::Origin::Header, span)}).first;
      return &it->second.value;
    }
    Value& existing = it->second.value;
    // A table may be named by a header once. After [a.b], a later [a] is accepted because `a` was
    // only implied; a second [a] is a duplicate, and so is a header naming a table made by dotted
    // keys.
    if (existing.kind_ != Kind::Table || existing.origin_ != Value::Origin::ImplicitHeader) {
      fail(kDuplicate, last.span);
    }
    existing.origin_ = Value::Origin::Header;
    // From here on, positions refer to the header that names the table, not to the one that
    // implied it.
    existing.span_ = span;
    it->second.key_span = last.span;
    return &existing;
  }

  // The table under `part` on the way to a header's table, created when
  // absent; the last table of an array of tables.
  Value& descend_for_header(Value& table, const KeyPart& part, Span header) {
    auto it = table.table_.find(part.name);
    if (it == table.table_.end()) {
      return table.table_.emplace(part.name, Entry{part.span, new_table(Value::Origin::ImplicitHeader, header)})
          .first->second.value;
    }
    Value& v = it->second.value;
    // After [[a]], a header [a.b] belongs to the newest element of `a`. The array cannot be empty,
    // because the header that creates it adds an element at once.
    if (v.origin_ == Value::Origin::TableArray) return v.array_.back();
    // A header may pass through a table made by dotted keys, but not through an inline table, an
    // ordinary array or a scalar.
    if (v.kind_ != Kind::Table || v.origin_ == Value::Origin::Inline) fail(kDuplicate, part.span);
    return v;
  }

  // Parses "key = value" into `table`, whose own depth is `depth`.
  void parse_key_value(Value& table, int depth) {
    Key key = parse_key();
    if (peek() != '=') fail_here("expected `=` after the key");
    ++pos_;
    skip_ws();
    // Dotted parts count as levels, so "a.b = 1" under [t] puts its value at depth 1 + 2 = 3. The
    // check comes before the value is parsed, ahead of any further recursion.
    int value_depth = depth + static_cast<int>(key.size());
    check_depth(value_depth, key.back().span);
    // Parsed before the key is placed, so a syntax error in the value is reported ahead of a
    // duplicate key.
    Value value = parse_value(value_depth);

    Value* target = &table;
    for (size_t i = 0; i + 1 < key.size(); ++i) {
      const KeyPart& part = key[i];
      auto it = target->table_.find(part.name);
      if (it == target->table_.end()) {
        it = target->table_.emplace(part.name, Entry{part.span, new_table(Value::Origin::Dotted, part.span)}).first;
      } else if (it->second.value.kind_ != Kind::Table || it->second.value.origin_ != Value::Origin::Dotted) {
        fail(kDuplicate, part.span);
      }
      target = &it->second.value;
    }
    const KeyPart& last = key.back();
    // emplace leaves an existing entry alone and reports it, so the first value is not
    // overwritten.
    if (!target->table_.emplace(last.name, Entry{last.span, std::move(value)}).second) {
      fail(kDuplicate, last.span);
    }
  }

  // --- Values ---

  Value parse_value(int depth) {
    size_t begin = pos_;
    char c = peek();
    if (c == '"' || c == '\'') {
      std::string text;
      // Three quotes are tested before one, or the opening would pass for an empty string.
      if (looking_at("\"\"\"") || looking_at("'''")) {
        text = parse_multiline_string(c == '"');
      } else {
        text = c == '"' ? parse_basic_string() : parse_literal_string();
      }
      return Value::make_string(std::move(text), Span{begin, pos_});
    }
    if (c == '[') return parse_array(depth);
    if (c == '{') return parse_inline_table(depth);
    // The end of the word is not checked here: "trueish" leaves "ish" behind, which the caller
    // refuses as it expects a line end, comma or bracket.
    if (looking_at("true") || looking_at("false")) {
      bool b = c == 't';
      pos_ += b ? 4 : 5;
      return Value::make_boolean(b, Span{begin, pos_});
    }
    if (is_digit(c) && is_digit(peek(1))) {
      // Dates and times start with digits like numbers, so they are told apart first: four digits
      // and "-" as in 1979-05-27, or two digits and ":" as in 07:32.
      if (is_digit(peek(2)) && is_digit(peek(3)) && peek(4) == '-') return parse_date_time();
      if (peek(2) == ':') return parse_date_time();
    }
    // The letters stand for `inf` and `nan`.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return parse_number();
    fail_here("expected a value");
  }

  // Parses items separated by commas up to and past `close`; blank lines,
  // comments and a trailing comma are allowed.
  template <typename ParseItem>
  void parse_items(char close, std::string_view missing_comma, ParseItem parse_item) {
    // The close is tested before an item, which permits an empty list and a trailing comma; a
    // second comma in a row reaches parse_item and fails there. At the end of the text the item
    // parser fails as well, so the loop cannot run on.
    while (true) {
      skip_blank();
      if (peek() == close) break;
      parse_item();
      skip_blank();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() != close) fail_here(missing_comma);
      break;
    }
    ++pos_;
  }

  Value parse_array(int depth) {
    size_t begin = pos_++;
    Array items;
    parse_items(']', "expected `,` or `]` in the array", [&] {
      // Checked for each item before recursing, so a long row of "[" ends in an error and not in
      // an exhausted stack.
      check_depth(depth + 1, here());
      items.push_back(parse_value(depth + 1));
    });
    return Value::make_array(std::move(items), Span{begin, pos_});
  }

  Value parse_inline_table(int depth) {
    size_t begin = pos_++;
    Value table = new_table(Value::Origin::Dotted, Span{});
    // The pairs go through the same code as ordinary lines, so dotted keys and duplicate checks
    // work alike inside braces.
    parse_items('}', "expected `,` or `}` in the inline table", [&] { parse_key_value(table, depth); });
    // Closes the table: with this origin, headers and dotted keys outside the braces can no longer
    // add to it.
    table.origin_ = Value::Origin::Inline;
    table.span_ = Span{begin, pos_};
    return table;
  }

  // --- Strings ---

  // A character of string content; refuses control characters.
  void take_char(std::string& out) {
    if (is_control(peek())) fail_here("invalid control character in string");
    // Copies a whole UTF-8 sequence, so a multi-byte character is not split; the length is at
    // least 1 because the text was validated.
    size_t n = utf8_sequence_length(src_, pos_);
    out.append(src_.substr(pos_, n));
    pos_ += n;
  }

  std::string parse_literal_string() {
    size_t begin = pos_++;
    std::string out;
    // Backslashes have no meaning here and are copied like other characters.
    while (peek() != '\'') {
      // The end has to be tested because peek() gives NUL there, which would otherwise be reported
      // as a control character.
      if (at_end() || at_newline()) fail("unterminated string", Span{begin, pos_});
      take_char(out);
    }
    ++pos_;
    return out;
  }

  std::string parse_basic_string() {
    size_t begin = pos_++;
    std::string out;
    while (peek() != '"') {
      if (at_end() || at_newline()) fail("unterminated string", Span{begin, pos_});
      if (peek() == '\\') {
        parse_escape(out);
      } else {
        take_char(out);
      }
    }
    ++pos_;
    return out;
  }

  // Parses '"""..."""' or "'''...'''".
  std::string parse_multiline_string(bool basic) {
    size_t begin = pos_;
    char quote = basic ? '"' : '\'';
    pos_ += 3;
    // Drops one newline right after the opening quotes; further ones are content.
    newline();
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string", Span{begin, pos_});
      if (peek() == quote && peek(1) == quote && peek(2) == quote) {
        // Up to two quotes may stand directly before the closing three. A run of five adds two
        // quotes to the string and closes it; six or more are an error.
        size_t run = 3;
        while (peek(run) == quote) ++run;
        if (run > 5) fail("too many quotes at the end of the string", Span{pos_, pos_ + run});
        out.append(run - 3, quote);
        pos_ += run;
        return out;
      }
      if (at_newline()) {
        // Line endings are kept as they appear in the text.
        out += peek() == '\r' ? "\r\n" : "\n";
        newline();
      } else if (basic && peek() == '\\') {
        if (!skip_line_ending_backslash()) parse_escape(out);
      } else {
        take_char(out);
      }
    }
  }

  // A backslash followed by white space up to a newline removes everything
  // up to the next non-blank character.
  bool skip_line_ending_backslash() {
    // Looks ahead with its own position, so when no newline follows, the backslash is still there
    // for parse_escape.
    size_t p = pos_ + 1;
    while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t')) ++p;
    if (p >= src_.size() || (src_[p] != '\n' && !src_.substr(p).starts_with("\r\n"))) return false;
    pos_ = p;
    while (newline() || peek() == ' ' || peek() == '\t') {
      skip_ws();
    }
    return true;
  }

  void parse_escape(std::string& out) {
    size_t begin = pos_;
    char c = peek(1);
    // May step past the end when the backslash is the last character; c is then NUL, the default
    // case fails, and the span is cut to the text.
    pos_ += 2;
    switch (c) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case 'e': out += '\x1b'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'x': return append_code_point(out, 2, begin);
      case 'u': return append_code_point(out, 4, begin);
      case 'U': return append_code_point(out, 8, begin);
      default: fail("invalid escape sequence", Span{begin, std::min(begin + 2, src_.size())});
    }
  }

  void append_code_point(std::string& out, int digits, size_t begin) {
    // Eight hex digits fill 32 bits exactly, so the sum cannot overflow and the range is tested
    // afterwards. Surrogates are refused because UTF-8 has no encoding for them.
    uint32_t cp = 0;
    for (int i = 0; i < digits; ++i) {
      if (!is_hex(peek())) fail("invalid escape sequence", Span{begin, pos_});
      cp = cp * 16 + hex_value(peek());
      ++pos_;
    }
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      fail("escape is not a Unicode scalar value", Span{begin, pos_});
    }
    append_utf8(out, cp);
  }

  // --- Numbers ---

  // Digits of `is_valid` with single underscores between them; returns them
  // without underscores, or nullopt.
  template <typename Pred>
  static std::optional<std::string> digit_run(std::string_view s, size_t* pos, Pred is_valid) {
    std::string out;
    size_t p = *pos;
    while (true) {
      // Holds at the start and after each underscore, so "_1", "1_" and "1__2" are refused while
      // "1_000" gives "1000". The caller's position moves only on success.
      if (p >= s.size() || !is_valid(s[p])) return std::nullopt;
      out += s[p++];
      while (p < s.size() && is_valid(s[p])) out += s[p++];
      if (p < s.size() && s[p] == '_') {
        ++p;
        continue;
      }
      *pos = p;
      return out;
    }
  }

  Value parse_number() {
    // Takes everything that could belong to a number, letters included, so that an error on
    // "12abc" covers the whole token.
    size_t begin = pos_;
    while (is_bare_key_char(peek()) || peek() == '+' || peek() == '.') ++pos_;
    Span span{begin, pos_};
    std::string_view lit = src_.substr(begin, pos_ - begin);
    // Integers are tried first. "1.5" stops at the point with text left over, so it falls through
    // to the float form.
    std::optional<Value> v = integer_literal(lit, span);
    if (!v) v = float_literal(lit, span);
    if (!v) fail("invalid number", span);
    return std::move(*v);
  }

  static std::optional<Value> integer_literal(std::string_view lit, Span span) {
    // Prefixes are lower case and take no sign: "+0x1" goes on to the decimal form and fails at
    // the "x".
    static constexpr struct {
      std::string_view prefix;
      int base;
    } kPrefixes[] = {{"0x", 16}, {"0o", 8}, {"0b", 2}};
    for (const auto& p : kPrefixes) {
      if (!lit.starts_with(p.prefix)) continue;
      size_t pos = p.prefix.size();
      // is_hex is tested first because hex_value expects a hex digit; the comparison then refuses
      // digits too large for the base, such as 2 in binary.
      auto digits = digit_run(lit, &pos, [&](char c) { return is_hex(c) && hex_value(c) < p.base; });
      if (!digits || pos != lit.size()) return std::nullopt;
      return Value::make_integer(to_decimal(*digits, p.base), span);
    }
    bool negative = lit.starts_with('-');
    size_t pos = lit.starts_with('-') || lit.starts_with('+') ? 1 : 0;
    auto digits = digit_run(lit, &pos, is_digit);
    // Refuses "007" and also "0_1", as the underscore is already gone. A lone "0" passes.
    if (!digits || pos != lit.size() || (digits->size() > 1 && (*digits)[0] == '0')) return std::nullopt;
    // "-0" is stored as "0", so the unsigned conversions accept it.
    bool zero = *digits == "0";
    return Value::make_integer(negative && !zero ? "-" + *digits : *digits, span);
  }

  static std::optional<Value> float_literal(std::string_view lit, Span span) {
    bool negative = lit.starts_with('-');
    size_t pos = lit.starts_with('-') || lit.starts_with('+') ? 1 : 0;
    std::string_view unsigned_part = lit.substr(pos);
    if (unsigned_part == "inf" || unsigned_part == "nan") {
      double v = unsigned_part == "inf" ? std::numeric_limits<double>::infinity()
                                        : std::numeric_limits<double>::quiet_NaN();
      return Value::make_float(negative ? -v : v, std::string(lit), span);
    }
    auto whole = digit_run(lit, &pos, is_digit);
    if (!whole || (whole->size() > 1 && (*whole)[0] == '0')) return std::nullopt;
    // Collects the number without sign and underscores, since from_chars accepts neither a leading
    // plus nor underscores.
    std::string clean = *whole;
    bool has_fraction = pos < lit.size() && lit[pos] == '.';
    if (has_fraction) {
      ++pos;
      auto fraction = digit_run(lit, &pos, is_digit);
      if (!fraction) return std::nullopt;
      clean += "." + *fraction;
    }
    bool has_exponent = pos < lit.size() && (lit[pos] == 'e' || lit[pos] == 'E');
    if (has_exponent) {
      clean += 'e';
      ++pos;
      if (pos < lit.size() && (lit[pos] == '+' || lit[pos] == '-')) clean += lit[pos++];
      auto exponent = digit_run(lit, &pos, is_digit);
      if (!exponent) return std::nullopt;
      clean += *exponent;
    }
    // Needs a fraction or an exponent, and nothing left over.
    if (pos != lit.size() || (!has_fraction && !has_exponent)) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), v);
    bool overflow = false;
    // from_chars leaves v unchanged when out of range, so the value is worked out separately.
    // "1e400" becomes infinity with the flag set, which tells it from a written `inf`; "1e-400"
    // becomes zero without the flag.
    if (ec == std::errc::result_out_of_range) {
      v = out_of_range_value(clean, false);
      overflow = std::isinf(v);
    }
    // The sign is put back last, so "-0.0" stays a negative zero.
    Value value = Value::make_float(negative ? -v : v, std::string(lit), span);
    value.float_overflow_ = overflow;
    return value;
  }

  // --- Date-times ---

  // Reads exactly `n` digits as a number.
  int fixed_digits(int n, Span span) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!is_digit(peek())) fail("invalid date-time", span);
      v = v * 10 + (peek() - '0');
      ++pos_;
    }
    return v;
  }

  void expect_char(char c, Span span) {
    if (peek() != c) fail("invalid date-time", span);
    ++pos_;
  }

  // Reads "HH:MM[:SS[.fraction]]".
  void parse_time(Span span) {
    int hour = fixed_digits(2, span);
    expect_char(':', span);
    int minute = fixed_digits(2, span);
    if (peek() == ':') {
      ++pos_;
      int second = fixed_digits(2, span);
      // Second 60 is accepted, as leap seconds use it.
      if (second > 60) fail("invalid date-time", span);
      if (peek() == '.') {
        ++pos_;
        if (!is_digit(peek())) fail("invalid date-time", span);
        while (is_digit(peek())) ++pos_;
      }
    }
    if (hour > 23 || minute > 59) fail("invalid date-time", span);
  }

  Value parse_date_time() {
    size_t begin = pos_;
    // Finds the end of the token so that errors in the middle can mark all of it.
    size_t token_end = begin;
    while (token_end < src_.size() && (is_bare_key_char(src_[token_end]) || src_[token_end] == ':' ||
                                       src_[token_end] == '.' || src_[token_end] == '+')) {
      ++token_end;
    }
    Span span{begin, token_end};
    if (peek(2) == ':') {
      parse_time(span);
      return finish_date_time(Kind::LocalTime, begin);
    }
    int year = fixed_digits(4, span);
    expect_char('-', span);
    int month = fixed_digits(2, span);
    expect_char('-', span);
    int day = fixed_digits(2, span);
    // The month is tested before days_in_month is called with it. 2023-02-29 fails here,
    // 2024-02-29 passes.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
      fail("invalid date-time", Span{begin, pos_});
    }
    // A space counts as the separator only when two digits and a colon follow, so a date with a
    // space and a comment behind it stays a date.
    bool time_follows = peek() == 'T' || peek() == 't' ||
                        (peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':');
    if (!time_follows) return finish_date_time(Kind::LocalDate, begin);
    ++pos_;
    // The token ended at a separating space, so the span is extended at least past that separator.
    span.end = std::max(span.end, pos_);
    parse_time(span);
    if (peek() == 'Z' || peek() == 'z') {
      ++pos_;
      return finish_date_time(Kind::OffsetDateTime, begin);
    }
    if (peek() == '+' || peek() == '-') {
      ++pos_;
      int hour = fixed_digits(2, span);
      expect_char(':', span);
      int minute = fixed_digits(2, span);
      if (hour > 23 || minute > 59) fail("invalid date-time", span);
      return finish_date_time(Kind::OffsetDateTime, begin);
    }
    // A time without "Z" or an offset is a local date-time.
    return finish_date_time(Kind::LocalDateTime, begin);
  }

  Value finish_date_time(Kind kind, size_t begin) {
    Span span{begin, pos_};
    // The text is kept as written, separator and fraction included.
    return Value::make_date_time(kind, std::string(src_.substr(begin, pos_ - begin)), span);
  }

  // A view only, so the text must live as long as the parser; the values copy what they need into
  // strings of their own.
  std::string_view src_;
  size_t pos_ = 0;
};

// Scalars keep their text here, while arrays and tables pass an empty one and fill their own
// members.
Value::Value(Kind kind, std::string text, Span span)
    : kind_(kind), span_(span), text_(std::move(text)) {}

Value Value::make_string(std::string text, Span span) {
  return Value(Kind::String, std::move(text), span);
}

Value Value::make_integer(std::string digits, Span span) {
  return Value(Kind::Integer, std::move(digits), span);
}

Value Value::make_float(double number, std::string literal, Span span) {
  Value v(Kind::Float, std::move(literal), span);
  v.number_ = number;
  return v;
}

Value Value::make_boolean(bool b, Span span) {
  Value v(Kind::Boolean, b ? "true" : "false", span);
  v.boolean_ = b;
  return v;
}

Value Value::make_date_time(Kind kind, std::string literal, Span span) {
  return Value(kind, std::move(literal), span);
}

Value Value::make_array(Array items, Span span) {
  Value v(Kind::Array, {}, span);
  v.array_ = std::move(items);
  return v;
}

Value Value::make_table(Table entries, Span span) {
  Value v(Kind::Table, {}, span);
  v.table_ = std::move(entries);
  return v;
}

bool Value::is_date_time() const {
  return kind_ == Kind::OffsetDateTime || kind_ == Kind::LocalDateTime || kind_ == Kind::LocalDate ||
         kind_ == Kind::LocalTime;
}

std::optional<unsigned __int128> Value::as_u128() const {
  // The sign is tested first, because magnitude() expects digits alone.
  if (kind_ != Kind::Integer || text_.starts_with('-')) return std::nullopt;
  return magnitude(text_);
}

std::optional<__int128> Value::as_i128() const {
  if (kind_ != Kind::Integer) return std::nullopt;
  bool negative = text_.starts_with('-');
  auto m = magnitude(std::string_view(text_).substr(negative ? 1 : 0));
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<__int128>::max());
  // The negative side reaches one further: a magnitude of 2^127 is allowed with a minus but not
  // without.
  if (!m || *m > kMax + (negative ? 1 : 0)) return std::nullopt;
  // Negate in the unsigned domain so that the minimum converts exactly.
  return negative ? static_cast<__int128>(-*m) : static_cast<__int128>(*m);
}

std::optional<int64_t> Value::as_i64() const {
  auto v = as_i128();
  // The narrower types go through the 128-bit value, so a number that does not fit gives nullopt
  // instead of being cut.
  if (!v || *v < std::numeric_limits<int64_t>::min() || *v > std::numeric_limits<int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int64_t>(*v);
}

std::optional<uint64_t> Value::as_u64() const {
  auto v = as_u128();
  if (!v || *v > std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

const Value* Value::find(std::string_view key) const {
  // Needs no check of the kind: a value without table entries simply finds nothing. The pointer
  // refers into this value's own table.
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : &it->second.value;
}

std::expected<Value, ParseError> parse(std::string_view text) {
  try {
    // The parser exists only for this call, so the text is not needed after the return.
    return Parser(text).parse_document();
  } catch (const Failure& f) {
    return std::unexpected(f.error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"out of memory", Span{0, 0}});
  } catch (const std::exception&) {
    // Covers other library exceptions, such as the std::length_error of a string or container
    // grown too large, so these do not leave parse() either.
    return std::unexpected(ParseError{"document too large", Span{0, 0}});
  }
}

}  // namespace tess::toml
