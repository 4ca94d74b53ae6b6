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
  // At '-' or a digit: checks the number grammar and returns the literal.
  std::expected<std::string_view, Error> read_number();
  // After the first letter of true, false or null: checks the rest of the word.
  std::expected<void, Error> read_ident(std::string_view rest);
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

}  // namespace kova::json
