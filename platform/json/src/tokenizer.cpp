// The pull tokenizer. Failure texts and their places follow the conventions of the JSON
// reader that the stored documents and outside answers were specified against.
#include "kova/json/tokenizer.hpp"

#include "kova/text/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace kova::json {

namespace {

// Takes an int so that a negative peek() result, which stands for end of input, simply counts as
// not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The end of the run of digits starting at p, eight bytes at a time while they last (a byte
// is a digit when its high nibble is 3 before and after adding 6; the lowest failing byte is
// exact because no carry reaches it from the digits below).
std::size_t skip_digits(const char* data, std::size_t p, std::size_t n) {
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull,
                          sixes = 0x0606060606060606ull;
  while (p + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + p, 8);
    // Both tests are needed: '/' (0x2F) fails the first, while ':' (0x3A) passes it but becomes
    // 0x40 after adding 6 and fails the second. '9' (0x39) becomes 0x3F and passes both.
    const std::uint64_t other = ((w & high_nibbles) ^ threes) | (((w + sixes) & high_nibbles) ^ threes);
    // The count of trailing zero bits divided by 8 gives the index of the first failing byte. This
    // relies on a little-endian load, where the earliest character is the lowest byte.
    if (other != 0) return p + static_cast<std::size_t>(__builtin_ctzll(other)) / 8;
    p += 8;
  }
  while (p < n && static_cast<unsigned>(static_cast<unsigned char>(data[p]) - '0') < 10u) ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}


// Length of the valid UTF-8 sequence starting at s[0] (a byte >= 0x80), 0 when invalid,
// -1 when the input ends inside an otherwise valid sequence.
int utf8_sequence(const unsigned char* s, std::size_t avail) {
  const unsigned char b0 = s[0];
  int len;
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // The second byte's range is narrowed for four lead bytes: 0xE0 and 0xF0 would otherwise allow
    // overlong forms, 0xED the surrogates, and 0xF4 values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < len; ++i) {
    // The end is tested byte by byte, so a bad byte before it wins: E2 28 at the end of input
    // gives 0, while E2 82 gives -1.
    if (static_cast<std::size_t>(i) >= avail) return -1;
    const unsigned char b = s[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return len;
}

}  // namespace

std::string Error::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Tokenizer::Tokenizer(std::string_view input, TokenizerOptions options)
    : input_(input), budget_(options.nesting_budget) {}

// Starts at offset inside the full input rather than on a cut-out piece, so error positions still
// count from the beginning of the whole text.
Tokenizer Tokenizer::fragment(std::string_view input, std::size_t offset, int nesting_budget) {
  Tokenizer t(input, TokenizerOptions{nesting_budget});
  t.pos_ = offset;
  t.fragment_ = true;
  return t;
}

// Rescans from the start, so the cost grows with offset. The column is the number of bytes since
// the last newline: in "{\n x", offset 4 lies two bytes after the line start and gives column 2,
// the place of the x.
Position Tokenizer::position_at(std::size_t offset) const {
  offset = std::min(offset, input_.size());
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (input_[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  p.column = offset - line_start;
  return p;
}

Error Tokenizer::error_at(std::string message, std::size_t offset) const {
  return Error{std::move(message), position_at(offset)};
}

// For a byte that was peeked but not consumed: the place is one past it, as if it had been read,
// and is capped at the input size when there is no byte left.
Error Tokenizer::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(pos_ + 1, input_.size()));
}

std::expected<void, Error> Tokenizer::enter() {
  // The budget must stay above zero after the decrement, so a budget of 4 admits three open
  // containers and refuses the fourth. A refused step is undone, leaving the count in line with
  // the containers really open.
  if (--budget_ <= 0) {
    ++budget_;
    return std::unexpected(error("recursion limit exceeded"));
  }
  return {};
}

std::expected<void, Error> Tokenizer::decode_escape() {
  // pos_ is just after the backslash.
  if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
  const char c = input_[pos_++];
  switch (c) {
    case '"': scratch_.push_back('"'); return {};
    case '\\': scratch_.push_back('\\'); return {};
    case '/': scratch_.push_back('/'); return {};
    case 'b': scratch_.push_back('\b'); return {};
    case 'f': scratch_.push_back('\f'); return {};
    case 'n': scratch_.push_back('\n'); return {};
    case 'r': scratch_.push_back('\r'); return {};
    case 't': scratch_.push_back('\t'); return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto hex4 = [this]() -> std::expected<std::uint32_t, Error> {
    // The length is checked before any digit, so fewer than four remaining bytes count as end of
    // input even if one of them is not a hex digit.
    if (input_.size() - pos_ < 4) {
      pos_ = input_.size();
      return std::unexpected(error("EOF while parsing a string"));
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(input_[pos_++]);
      if (h < 0) return std::unexpected(error("invalid escape"));
      n = n * 16 + static_cast<std::uint32_t>(h);
    }
    return n;
  };
  auto first = hex4();
  if (!first) return std::unexpected(first.error());
  std::uint32_t cp = *first;
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    return std::unexpected(error("lone leading surrogate in hex escape"));
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (input_[pos_] != '\\') {
      ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++pos_;
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (input_[pos_] != 'u') {
      ++pos_;
      return std::unexpected(error("unexpected end of hex escape"));
    }
    ++pos_;
    auto second = hex4();
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF) {
      return std::unexpected(error("lone leading surrogate in hex escape"));
    }
    // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
  }
  text::append_utf8(scratch_, static_cast<char32_t>(cp));
  return {};
}

// Expects pos_ on the opening quote and leaves it after the closing one. A string without escapes
// is a slice of the input; one with escapes is built in scratch_, which the next escaped string
// clears, so copy the text if it must outlive further reads.
std::expected<std::string_view, Error> Tokenizer::read_string() {
  ++pos_;  // opening quote
  const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t n = input_.size();
  std::size_t start = pos_;
  bool escaped = false;
  for (;;) {
    // Fast scan over plain ASCII, eight bytes at a time: a quote, a backslash, a control
    // character or a byte of a multi-byte sequence stops it (the lowest flagged byte is exact).
    while (pos_ + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, data + pos_, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
      // Marks the high bit of a zero byte; XOR with a repeated character turns its matches into
      // zeros. Borrows can falsely mark bytes above a real match, so only the lowest mark may be
      // used.
      const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
      const std::uint64_t stop = zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
                                 ((w - ones * 0x20) & ~w & highs) | (w & highs);
      if (stop != 0) {
        pos_ += static_cast<std::size_t>(__builtin_ctzll(stop)) / 8;
        break;
      }
      pos_ += 8;
    }
    // Finishes the last bytes that do not fill a word; after a stop in the fast scan it ends at
    // once.
    while (pos_ < n) {
      const unsigned char b = data[pos_];
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error("EOF while parsing a string"));
    const unsigned char b = data[pos_];
    if (b == '"') {
      if (!escaped) {
        text_ = input_.substr(start, pos_ - start);
      } else {
        scratch_.append(input_.substr(start, pos_ - start));
        text_ = scratch_;
      }
      ++pos_;
      return text_;
    }
    if (b == '\\') {
      // Cleared on the first escape only, since later escapes in the same string add to what is
      // already gathered.
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      // Flushes the plain run before the backslash. For a\nb this appends "a", decode_escape adds
      // the newline, and the closing quote appends "b" from the new start.
      scratch_.append(input_.substr(start, pos_ - start));
      ++pos_;
      if (auto r = decode_escape(); !r) return std::unexpected(r.error());
      start = pos_;
      continue;
    }
    if (b < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    const int len = utf8_sequence(data + pos_, n - pos_);
    if (len < 0) {
      pos_ = n;
      return std::unexpected(error("EOF while parsing a string"));
    }
    if (len == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    // Valid multi-byte sequences stay in the current run and are copied with it unchanged.
    pos_ += static_cast<std::size_t>(len);
  }
}

// Checks the grammar and returns the source text without converting it, so no range or precision
// is lost here. The caller must have seen '-' or a digit.
std::expected<std::string_view, Error> Tokenizer::read_number() {
  const std::size_t start = pos_;
  if (peek() == '-') {
    ++pos_;
    const int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(c)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  }
  if (peek() == '0') {
    ++pos_;
    // A leading zero must stand alone: 0, -0 and 0.5 pass, 01 fails.
    if (is_digit(peek())) return std::unexpected(peek_error("invalid number"));
  } else {
    pos_ = skip_digits(input_.data(), pos_, input_.size());
  }
  if (peek() == '.') {
    ++pos_;
    const int c = peek();
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
    if (!is_digit(c)) return std::unexpected(peek_error("invalid number"));
    pos_ = skip_digits(input_.data(), pos_, input_.size());
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    const int c = peek();
    if (c < 0) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(c)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    pos_ = skip_digits(input_.data(), pos_, input_.size());
  }
  text_ = input_.substr(start, pos_ - start);
  return text_;
}

// The caller has consumed the first letter. What follows the word is not checked here, so for
// "nullx" the null is accepted and the x is left for a later read.
std::expected<void, Error> Tokenizer::read_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= input_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (input_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

std::expected<void, Error> Tokenizer::finish() {
  if (peek_nonspace() >= 0) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Here c is the peeked byte at pos_, still unconsumed, or negative at end of input.
std::expected<Token, Error> Tokenizer::value_token(int c) {
  switch (c) {
    case -1: return std::unexpected(peek_error("EOF while parsing a value"));
    case '{':
    case '[': {
      // The error from enter() is replaced so that the reported place counts the bracket, which
      // has not been consumed yet.
      if (auto r = enter(); !r) return std::unexpected(peek_error("recursion limit exceeded"));
      ++pos_;
      stack_.push_back(static_cast<char>(c));
      first_ = true;
      return c == '{' ? Token::begin_object : Token::begin_array;
    }
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      return Token::string;
    }
    case 't':
      ++pos_;
      if (auto r = read_ident("rue"); !r) return std::unexpected(r.error());
      return Token::true_value;
    case 'f':
      ++pos_;
      if (auto r = read_ident("alse"); !r) return std::unexpected(r.error());
      return Token::false_value;
    case 'n':
      ++pos_;
      if (auto r = read_ident("ull"); !r) return std::unexpected(r.error());
      return Token::null;
    default:
      if (c == '-' || is_digit(c)) {
        auto num = read_number();
        if (!num) return std::unexpected(num.error());
        return Token::number;
      }
      return std::unexpected(peek_error("expected value"));
  }
}

// Each call yields one token. stack_ holds the open brackets, first_ tells whether a comma is due,
// and after_key_ marks that a key and its colon were read and the value comes next.
std::expected<Token, Error> Tokenizer::next() {
  if (finished_) return Token::end;
  if (stack_.empty()) {
    if (started_) {
      // A fragment ends after one complete value and does not look at the bytes behind it, which
      // belong to the enclosing text.
      if (fragment_) {
        finished_ = true;
        return Token::end;
      }
      if (auto r = finish(); !r) return std::unexpected(r.error());
      finished_ = true;
      return Token::end;
    }
    started_ = true;
    return value_token(peek_nonspace());
  }
  auto close = [this](Token t) {
    ++pos_;
    stack_.pop_back();
    leave();
    // The closed container was itself an element of its parent, so the parent now needs a comma
    // before another one.
    first_ = false;
    return t;
  };
  int c = peek_nonspace();
  if (stack_.back() == '[') {
    if (c == ']') return close(Token::end_array);
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a list"));
    if (!first_) {
      if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
      ++pos_;
      c = peek_nonspace();
      if (c == ']') return std::unexpected(peek_error("trailing comma"));
    }
    // Must come before value_token, which sets first_ to true when it opens a nested container;
    // clearing it afterwards would demand a comma right after the new bracket.
    first_ = false;
    return value_token(c);
  }
  if (after_key_) {
    after_key_ = false;
    return value_token(c);
  }
  if (c == '}') return close(Token::end_object);
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  if (!first_) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    c = peek_nonspace();
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
    if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  first_ = false;
  if (auto k = read_string(); !k) return std::unexpected(k.error());
  c = peek_nonspace();
  if (c < 0) return std::unexpected(peek_error("EOF while parsing an object"));
  if (c != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  // The key's text sits in text_ until the next string or number replaces it.
  after_key_ = true;
  return Token::key;
}

// Validates the value fully while skipping it. Nesting is tracked in the sub-tokenizer's stack_
// rather than by recursive calls, so depth does not use up the call stack.
std::expected<void, Error> Tokenizer::skip_value() {
  // A nested tokenizer over the rest of the input, without a nesting budget; it shares the
  // failure texts and reports places relative to the whole input.
  Tokenizer sub = fragment(input_, pos_, 1 << 30);
  for (;;) {
    auto t = sub.next();
    if (!t) return std::unexpected(t.error());
    if (*t == Token::end) break;
  }
  // Reached only on success; after an error pos_ still points to where the value began.
  pos_ = sub.pos_;
  return {};
}

}  // namespace kova::json
