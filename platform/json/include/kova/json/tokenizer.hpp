// Pull tokenizer over JSON text: UTF-8 checked inside strings, numbers kept as their text,
// a nesting budget, and positions (line, column) for every failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/error.hpp"

namespace kova::json {

struct TokenizerOptions {
  // Entering a container takes one unit, leaving gives it back; taking the last unit fails
  // with "recursion limit exceeded". 128 lets 127 levels through.
  int nesting_budget = 128;
};

enum class Token : std::uint8_t {
  begin_object,
  end_object,
  begin_array,
  end_array,
  key,     // text() is the decoded key
  string,  // text() is the decoded string
  number,  // text() is the literal number text
  true_value,
  false_value,
  null,
  end,  // the document ended and only whitespace followed it
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view input, TokenizerOptions options = {});
  // A tokenizer for the one value that starts at `offset`: next() answers Token::end right
  // after that value, whatever follows it. Places still count from the start of `input`.
  static Tokenizer fragment(std::string_view input, std::size_t offset, int nesting_budget);

  // Pull interface: the next token of one document. After the top-level value it checks that
  // only whitespace follows ("trailing characters" otherwise) and then answers Token::end.
  std::expected<Token, Error> next();
  // Decoded key or string, or the number literal, of the last token; valid until the next call.
  std::string_view text() const { return text_; }

  // --- Step-by-step access (the record readers of the text road drive these directly). ---

  // Skips JSON whitespace (space, tab, line feed, carriage return) and returns the next byte,
  // or -1 at the end of the input.
  int peek_nonspace() {
    // Called before every token: kept inline, with the common case (no whitespace) first.
    while (pos_ < input_.size()) {
      const char c = input_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
    return -1;
  }
  int peek() const { return pos_ < input_.size() ? static_cast<unsigned char>(input_[pos_]) : -1; }
  void bump() { ++pos_; }
  std::size_t offset() const { return pos_; }
  void set_offset(std::size_t offset) { pos_ = offset; }
  int budget() const { return budget_; }
  std::string_view input() const { return input_; }

  // At '"': reads a string and decodes its escapes.
  std::expected<std::string_view, Error> read_string();
  // At '"': takes a string of plain ASCII (no escape, no control character, no multi-byte
  // sequence) and answers true; otherwise takes nothing and answers false (read_string then
  // reads it, with its failures).
  bool read_plain_string(std::string_view& out) {
    const std::size_t n = input_.size();
    const char* const data = input_.data();
    std::size_t p = pos_ + 1;
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (p + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, data + p, 8);
      const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
      const std::uint64_t stop = zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) |
                                 ((w - ones * 0x20) & ~w & highs) | (w & highs);
      if (stop != 0) {
        p += static_cast<std::size_t>(__builtin_ctzll(stop)) / 8;
        if (data[p] != '"') return false;
        out = std::string_view(data + pos_ + 1, p - pos_ - 1);
        pos_ = p + 1;
        return true;
      }
      p += 8;
    }
    for (; p < n; ++p) {
      const auto b = static_cast<unsigned char>(data[p]);
      if (b == '"') {
        out = std::string_view(data + pos_ + 1, p - pos_ - 1);
        pos_ = p + 1;
        return true;
      }
      if (b == '\\' || b < 0x20 || b >= 0x80) return false;
    }
    return false;
  }
  // At '-' or a digit: checks the number grammar and returns the literal.
  std::expected<std::string_view, Error> read_number();
  // After the first letter of true, false or null: checks the rest of the word.
  std::expected<void, Error> read_ident(std::string_view rest);
  // The step between an open container's members: skips the separator and answers the byte
  // that follows, ']' or '}' (not taken) when the container closes. `first` says no member was
  // read yet. In an object the answer is '"' at the next key. Failures as next() reports them.
  std::expected<int, Error> array_step(bool first);
  std::expected<int, Error> object_step(bool first);
  // After a key: takes the colon and the whitespace before it.
  std::expected<void, Error> key_colon();
  // Takes one unit of the nesting budget (call after consuming '{' or '[').
  std::expected<void, Error> enter();
  void leave() { ++budget_; }
  // Passes over one well-formed value without holding it to the nesting budget.
  std::expected<void, Error> skip_value();
  // Skips whitespace and fails with "trailing characters" when anything else remains.
  std::expected<void, Error> finish();

  // Failures at the current offset, or counting the byte about to be read (peek).
  Error error(std::string message) const { return error_at(std::move(message), pos_); }
  Error peek_error(std::string message) const;
  Error error_at(std::string message, std::size_t offset) const;
  Position position_at(std::size_t offset) const;

 private:
  std::expected<Token, Error> value_token(int c);
  std::expected<void, Error> decode_escape();
  // The failure of a step between members, at the byte about to be read; kept out of line.
  [[gnu::cold, gnu::noinline]] std::unexpected<Error> step_failure(const char* message) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  int budget_;
  std::string scratch_;
  std::string_view text_;
  // Pull state: one entry per open container ('{' or '[').
  std::vector<char> stack_;
  bool first_ = true;        // no member read yet in the innermost container
  bool after_key_ = false;   // a key was read; its value comes next
  bool started_ = false;
  bool finished_ = false;
  bool fragment_ = false;
};

// The steps between members run once per value: inline, with their failures out of line.
[[gnu::always_inline]] inline std::expected<int, Error> Tokenizer::array_step(bool first) {
  int c = peek_nonspace();
  if (c == ']') return c;
  if (c < 0) return step_failure("EOF while parsing a list");
  if (!first) {
    if (c != ',') return step_failure("expected `,` or `]`");
    ++pos_;
    c = peek_nonspace();
    if (c == ']') return step_failure("trailing comma");
  }
  return c;
}

[[gnu::always_inline]] inline std::expected<int, Error> Tokenizer::object_step(bool first) {
  int c = peek_nonspace();
  if (c == '}') return c;
  if (c < 0) return step_failure("EOF while parsing an object");
  if (!first) {
    if (c != ',') return step_failure("expected `,` or `}`");
    ++pos_;
    c = peek_nonspace();
    if (c == '}') return step_failure("trailing comma");
    if (c < 0) return step_failure("EOF while parsing a value");
  }
  if (c != '"') return step_failure("key must be a string");
  return c;
}

[[gnu::always_inline]] inline std::expected<void, Error> Tokenizer::key_colon() {
  const int c = peek_nonspace();
  if (c < 0) return step_failure("EOF while parsing an object");
  if (c != ':') return step_failure("expected `:`");
  ++pos_;
  return {};
}

}  // namespace kova::json
