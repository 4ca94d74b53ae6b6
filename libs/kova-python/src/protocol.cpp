// The kernel line protocol: the request writer and the event reader. The reader works on the
// line in place: when "type" comes first (as the shipped kernel writes it) the record is read
// in one pass; otherwise the entries are held by position until the tag is known.
#include "kova/python/protocol.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kova/json/parse.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/writer.hpp"

namespace kova::python {

// The last return answers for a value outside the named states, which the language allows an enum
// to hold. The switch has no default case, so a compiler that checks enum switches can point out a
// state added without a text here. The four words are the same ones read_state accepts, so a
// change to one list needs the same change in the other.
std::string_view kernel_state_text(KernelState state) noexcept {
  switch (state) {
    case KernelState::Starting: return "starting";
    case KernelState::Idle: return "idle";
    case KernelState::Busy: return "busy";
    case KernelState::Shutdown: return "shutdown";
  }
  return "shutdown";
}

// ---- requests ----

namespace {

// Visitor for encode_kernel_request, with an overload for each request kind. An overload writes
// members only: the braces around them come from the caller, so a new one must not open or close
// the outer object. The writer is held by reference and must outlive the visitor.
struct RequestWriter {
  json::Writer& w;
  void operator()(const request::Execute& r) const {
    w.key("type").string("execute_request");
    w.key("id").string(r.id);
    w.key("code").string(r.code);
    // An empty set of inputs leaves the key out altogether instead of writing an empty object. The
    // buffers of a comm message are treated the same way.
    if (!r.inputs.empty()) {
      w.key("inputs").begin_object();
      for (const auto& [k, v] : r.inputs) w.key(k).string(v);
      w.end_object();
    }
  }
  void operator()(const request::Interrupt&) const { w.key("type").string("interrupt_request"); }
  void operator()(const request::Shutdown&) const { w.key("type").string("shutdown_request"); }
  void operator()(const request::Complete& r) const {
    w.key("type").string("complete_request");
    w.key("id").string(r.id);
    w.key("code").string(r.code);
    w.key("cursor").integer(r.cursor);
  }
  void operator()(const request::Inspect& r) const {
    w.key("type").string("inspect_request");
    w.key("id").string(r.id);
    w.key("code").string(r.code);
    w.key("cursor").integer(r.cursor);
  }
  void operator()(const request::CommMsg& r) const {
    w.key("type").string("comm_msg");
    w.key("commId").string(r.comm_id);
    w.key("data").value(r.data);
    if (!r.buffers.empty()) {
      w.key("buffers").begin_array();
      for (const auto& b : r.buffers) w.string(b);
      w.end_array();
    }
  }
  void operator()(const request::CommSync&) const { w.key("type").string("comm_sync"); }
  void operator()(const request::HostReply& r) const {
    w.key("type").string("host_reply");
    w.key("id").string(r.id);
    w.key("ok").boolean(r.ok);
    // The two optional members are written independently of "ok": whichever the reply holds goes
    // out, and an absent one leaves no key, not a null.
    if (r.data) w.key("data").value(*r.data);
    if (r.error) w.key("error").string(*r.error);
  }
};

}  // namespace

void encode_kernel_request(const KernelRequest& request, std::string& out) {
  json::Writer w(out);
  w.begin_object();
  std::visit(RequestWriter{w}, request);
  w.end_object();
}

// Together with end_host_reply_data this writes a successful host reply around data the caller
// already has as JSON text. Between the two calls exactly one complete JSON value must be appended
// to `out`, or the line is not valid JSON. The members and their order match what RequestWriter
// writes for a HostReply with ok true and no error, so the two places have to change together.
void begin_host_reply_data(std::string_view id, std::string& out) {
  out += R"({"type":"host_reply","id":)";
  json::append_escaped(out, id);  // writes the quotes too
  out += R"(,"ok":true,"data":)";
}

// Closes the object that begin_host_reply_data opened. No line break is added here.
void end_host_reply_data(std::string& out) { out += '}'; }

// ---- UTF-8 ----

bool valid_utf8(std::string_view bytes) noexcept {
  // Unsigned bytes are needed for the range tests below: with a signed char the bytes from 0x80 up
  // would be negative and match none of the lead byte ranges.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time.
    if (end - p >= 8) {
      std::uint64_t w;
      // Copied through memcpy because `p` may have any alignment. The mask picks the top bit of
      // each of the eight bytes, so the test holds for either byte order, and zero means that all
      // eight are ASCII.
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character. `n` counts the bytes that follow the lead byte, and `cp` starts with the lead
    // byte's payload bits.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence takes n + 1 bytes, so one cut off by the end of the input is refused before its
    // missing bytes are read. With two bytes left and n = 2, the test 2 <= 2 answers false for the
    // whole text.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The bit patterns alone would still let through overlong forms, surrogates and values past
    // the Unicode range. E0 80 80 decodes to 0 and is below 0x800; ED A0 80 decodes to 0xD800, a
    // surrogate; F4 90 80 80 decodes to 0x110000, above the top. Two-byte forms need no test, as a
    // lead byte from 0xC2 up already gives at least 0x80.
    if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    p += n + 1;
  }
  return true;
}

// ---- the start of a line ----

std::optional<std::string> host_call_id_of(std::string_view line_start) {
  // Works on the beginning of a line, which need not be complete: nothing after the id's closing
  // quote is looked at. The match is byte for byte, so a line with white space here, or with "id"
  // in another place, gives no id.
  constexpr std::string_view kStart = R"({"type":"host_call","id":")";
  if (!line_start.starts_with(kStart)) return std::nullopt;
  const std::string_view rest = line_start.substr(kStart.size());
  // Stops at a quote or a backslash, whichever comes first. An id with an escape is given up on,
  // not decoded, and so is one whose closing quote is not in the given text.
  const auto end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || rest[end] != '"') return std::nullopt;
  const std::string_view id = rest.substr(0, end);
  // Raw control characters are not allowed inside a JSON string, so an id that holds one is
  // refused, as is one that is not valid UTF-8.
  for (unsigned char c : id)
    if (c < 0x20) return std::nullopt;
  if (!valid_utf8(id)) return std::nullopt;
  return std::string(id);
}

// ---- events ----

namespace {

using json::Error;
using json::Tokenizer;
using Result = std::expected<void, Error>;

// Describes the value at the tokenizer's place for an error text. The kind is judged from the
// first byte; strings and numbers are also read, which moves the tokenizer, so a caller has to
// note the offset first. `1.5` gives "floating point `1.5`" and `12` gives "integer `12`".
std::string found_words(Tokenizer& tok) {
  const int c = tok.peek_nonspace();
  switch (c) {
    case '{': return "map";
    case '[': return "sequence";
    case 't': return "boolean `true`";
    case 'f': return "boolean `false`";
    case 'n': return "null";
    case '"': {
      auto s = tok.read_string();
      if (!s) return "string";
      std::string out = "string \"";
      // At most 64 bytes of the string are quoted, which keeps a long text out of the message.
      out.append(s->substr(0, 64));
      out += '"';
      return out;
    }
    default: {
      auto n = tok.read_number();
      if (!n) return "a value";
      const bool is_float = n->find_first_of(".eE") != std::string_view::npos;
      return std::string(is_float ? "floating point `" : "integer `") + std::string(*n) + "`";
    }
  }
}

Error invalid_type(Tokenizer& tok, std::string_view expected) {
  // Taken before found_words, which may move past the value: the error is to point at the value's
  // start and not behind it.
  const std::size_t at = tok.offset();
  std::string found = found_words(tok);
  return tok.error_at("invalid type: " + found + ", expected " + std::string(expected), at);
}

// Passes over one value, holding it to the nesting budget that is left.
Result skip(Tokenizer& tok) {
  // A second tokenizer starts at the same place and runs until it reports the end of its one
  // value. Only then is its offset handed back, so on a failure `tok` stays where it was. The text
  // is checked while it is passed over, so a malformed value under an unknown key still refuses
  // the line.
  Tokenizer sub = Tokenizer::fragment(tok.input(), tok.offset(), tok.budget());
  for (;;) {
    auto t = sub.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == json::Token::end) break;
  }
  tok.set_offset(sub.offset());
  return {};
}

// The first byte at or after `p` that ends a run of plain ASCII inside a string: a quote, a
// backslash, a control character or a byte of a multi-byte sequence; `n` when none does. With
// Copy, the run's bytes are copied to `to` while they are scanned, and `to` may take 16 bytes
// past the run (the caller's room allows for it).
template <bool Copy>
std::size_t scan_plain_run(const char* data, std::size_t p, std::size_t n, [[maybe_unused]] char* to) noexcept {
  [[maybe_unused]] const std::size_t from = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // The vector loop runs while 16 whole bytes are left, so it does not read past `n`. The shorter
  // tail, or the whole run in a build without SSE2, falls to the byte loop below, which has to
  // stop at the same bytes.
  while (p + 16 <= n) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + p));
    // Stored before the stop test, so bytes from the stop onwards are copied too. They do no harm
    // as long as the caller counts only the bytes up to the returned offset and overwrites the
    // rest.
    if constexpr (Copy) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (p - from)), bytes);
    // Signed: bytes from 0x80 up are negative, so one compare takes them with the controls.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                      _mm_cmplt_epi8(bytes, space));
    const int mask = _mm_movemask_epi8(stop);
    // Bit i of the mask stands for byte p + i, so the lowest set bit is the first stop. A mask of
    // 0b101000 gives p + 3.
    if (mask != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    p += 16;
  }
#endif
  for (; p < n; ++p) {
    const auto b = static_cast<unsigned char>(data[p]);
    if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) return p;
    if constexpr (Copy) to[p - from] = static_cast<char>(b);
  }
  return n;
}

std::size_t plain_run_end(const char* data, std::size_t p, std::size_t n) noexcept {
  return scan_plain_run<false>(data, p, n, nullptr);
}

// The string whose opening quote is at `start`, read in one pass straight into `out` when it is
// ASCII whose only escapes are the one-letter ones (what the kernel writes for printed text):
// answers the offset after its closing quote, or npos for any other string (`out` then holds
// no meaning).
// `out` made the n bytes at `bytes`, in its own room when that is enough (short texts are
// copied without the general assignment's checks). The room's size handed to the writer is not
// relied on: this library passes the grown capacity there, not n.
void set_bytes(std::string& out, const char* bytes, std::size_t n) {
  out.resize_and_overwrite(n, [bytes, n](char* room, std::size_t) {
    std::memcpy(room, bytes, n);
    return n;
  });
}

// Works on the raw bytes and does not touch a tokenizer, so after npos the caller can start again
// from the same quote. For `"a\nb"` at offset 0, the first run stops at the backslash at 2, "a"
// and a line feed go into `out`, the run restarts at 4, and the quote at 5 adds "b" and answers 6.
std::size_t read_simple_string(const char* data, std::size_t start, std::size_t n, std::string& out) {
  std::size_t run = start + 1;
  bool escaped = false;
  for (;;) {
    const std::size_t p = plain_run_end(data, run, n);
    // No stop byte before the end means the string is not closed. This is tested before data[p] is
    // read.
    if (p >= n) return std::string_view::npos;
    if (data[p] == '"') {
      // Until an escape turns up nothing has been put in `out`, so a text without escapes replaces
      // it in one copy. After the first escape `out` holds the decoded beginning and the last run
      // is appended.
      if (escaped) {
        out.append(data + run, p - run);
      } else {
        set_bytes(out, data + run, p - run);
      }
      return p + 1;
    }
    // Any other stop, a control character or a non-ASCII byte, is left to the tokenizer, as is a
    // backslash that is the last byte of the input.
    if (data[p] != '\\' || p + 1 >= n) return std::string_view::npos;
    char decoded = 0;
    switch (data[p + 1]) {
      case '"': decoded = '"'; break;
      case '\\': decoded = '\\'; break;
      case '/': decoded = '/'; break;
      case 'b': decoded = '\b'; break;
      case 'f': decoded = '\f'; break;
      case 'n': decoded = '\n'; break;
      case 'r': decoded = '\r'; break;
      case 't': decoded = '\t'; break;
      default: break;
    }
    if (decoded == 0) return std::string_view::npos;
    if (!escaped) {
      out.clear();
      escaped = true;
      // Room up to the next quote: the whole text when no escaped quote comes before its end.
      if (const void* q = std::memchr(data + p + 2, '"', n - p - 2)) {
        out.reserve(static_cast<std::size_t>(static_cast<const char*>(q) - data) - run);
      }
    }
    out.append(data + run, p - run);
    out.push_back(decoded);
    run = p + 2;
  }
}

// A text: the simple kind read in one pass, anything else by the tokenizer's full reader from
// the string's start, with its checks and failure texts.
Result read_text(Tokenizer& tok, std::string& out) {
  if (tok.peek_nonspace() != '"') return std::unexpected(invalid_type(tok, "a string"));
  const std::size_t start = tok.offset();
  // Neither this call nor the failed path through it moves `tok`, so the read_string below sees
  // the string from its opening quote. `out` may hold a partial text by then, and the assign
  // replaces it.
  const std::size_t end = read_simple_string(tok.input().data(), start, tok.input().size(), out);
  if (end != std::string_view::npos) {
    tok.set_offset(end);
    return {};
  }
  auto s = tok.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  out.assign(*s);
  return {};
}

// A null empties the optional and any other value must be a string. The text is read into a local
// first, so a failing string leaves `out` as it was.
Result read_optional_text(Tokenizer& tok, std::optional<std::string>& out) {
  if (tok.peek_nonspace() == 'n') {
    tok.bump();
    out.reset();
    // The `n` is already taken, so the rest of the word is checked here. A misspelled null fails
    // at this point, after `out` was emptied.
    return tok.read_ident("ull");
  }
  std::string s;
  if (auto r = read_text(tok, s); !r) return r;
  out = std::move(s);
  return {};
}

// `out` is set from the first letter, before the rest of the word is checked, so it means
// something only when the call succeeds.
Result read_bool(Tokenizer& tok, bool& out) {
  const int c = tok.peek_nonspace();
  if (c == 't') {
    tok.bump();
    out = true;
    return tok.read_ident("rue");
  }
  if (c == 'f') {
    tok.bump();
    out = false;
    return tok.read_ident("alse");
  }
  return std::unexpected(invalid_type(tok, "a boolean"));
}

// Accepts whole numbers from 0 to `max`. `name` is the type's name as it appears in the error
// text, and `out` is written only on success.
Result read_unsigned(Tokenizer& tok, std::uint64_t& out, std::uint64_t max, std::string_view name) {
  const int c = tok.peek_nonspace();
  // A minus sign is let through here so that a negative number is reported as an invalid value
  // with its digits, not as a wrong type.
  if (c != '-' && (c < '0' || c > '9')) return std::unexpected(invalid_type(tok, name));
  const std::size_t at = tok.offset();
  auto n = tok.read_number();
  if (!n) return std::unexpected(std::move(n.error()));
  const std::string_view lit = *n;
  // The spelling decides and not the value: `1e3` and `2.0` are refused although both are whole
  // numbers. In the same way `-0` is refused by the sign test that follows.
  if (lit.find_first_of(".eE") != std::string_view::npos) {
    return std::unexpected(tok.error_at("invalid type: floating point `" + std::string(lit) + "`, expected " + std::string(name), at));
  }
  if (lit.front() == '-') {
    return std::unexpected(tok.error_at("invalid value: integer `" + std::string(lit) + "`, expected " + std::string(name), at));
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  // from_chars reports a number too large for 64 bits through `ec`: 18446744073709551616 fails
  // there. The limit of a narrower field is applied by `max`, so 4294967296 fails for a u32.
  if (ec != std::errc() || p != lit.data() + lit.size() || v > max) {
    return std::unexpected(tok.error_at("invalid value: integer `" + std::string(lit) + "`, expected " + std::string(name), at));
  }
  out = v;
  return {};
}

// The elements of a list, each appended to `out` by add(tok, out).
template <class T, class Add>
Result read_items(Tokenizer& tok, std::vector<T>& out, std::string_view expected, Add add) {
  if (tok.peek_nonspace() != '[') return std::unexpected(invalid_type(tok, expected));
  tok.bump();
  // The nesting budget is taken after the bracket and given back by leave() once the closing
  // bracket is taken. On an error return neither happens, which is acceptable because an error
  // ends the reading of the line.
  if (auto r = tok.enter(); !r) return r;
  out.clear();
  bool first = true;
  for (;;) {
    // The step deals with white space and commas and answers the byte it stands on without taking
    // it. That is why the closing bracket is bumped after the loop and why `add` finds its
    // element's first byte at the tokenizer's place.
    auto c = tok.array_step(first);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == ']') break;
    first = false;
    if (auto r = add(tok, out); !r) return r;
  }
  tok.bump();
  tok.leave();
  return {};
}

template <class T, class F>
Result read_list(Tokenizer& tok, std::vector<T>& out, std::string_view expected, F element) {
  return read_items(tok, out, expected, [&element](Tokenizer& t, std::vector<T>& items) {
    // The element is made in the list first and then filled in place, which avoids a move. If its
    // reader fails, the half-filled element stays in the list, so the list has no meaning after an
    // error.
    return element(t, items.emplace_back());
  });
}

// Cells of plain ASCII are built straight from the line; others go through read_text.
Result read_texts(Tokenizer& tok, std::vector<std::string>& out) {
  return read_items(tok, out, "a sequence", [](Tokenizer& t, std::vector<std::string>& cells) -> Result {
    const char* const data = t.input().data();
    const std::size_t n = t.input().size();
    if (t.peek() == '"') {
      const std::size_t start = t.offset() + 1;
      const std::size_t end = plain_run_end(data, start, n);
      // The stop must be the closing quote. With an escape, a non-ASCII byte or an open string
      // nothing has been moved yet, and read_text starts again at the opening quote.
      if (end < n && data[end] == '"') {
        cells.emplace_back(data + start, end - start);
        t.set_offset(end + 1);
        return {};
      }
    }
    return read_text(t, cells.emplace_back());
  });
}

// The rows go into the table's one buffer, written in place. The compact form (a cell of plain
// ASCII after a bare comma) is copied while it is scanned; any other cell is decoded by
// read_text, and any other step (white space, a failure) is the tokenizer's, with its failure
// texts. Decoding never lengthens a string and every cell has two quotes, so the cells take
// less than the rest of the line, and a 16-byte copy from a place in the line lands in room
// that the rest of the line accounts for. The cells and rows are sized once from the first
// row's length in the line (counted as at least 32 bytes, so a short first row cannot reserve
// much more than the line itself).
Result read_table_rows(Tokenizer& tok, domain::TextRows& out, std::size_t columns) {
  // Two positions are kept while rows are read: `p` runs ahead in the compact form and the
  // tokenizer is brought up to it only when its help is needed or a row ends. Every call that
  // depends on the tokenizer's place therefore needs set_offset(p) before it.
  if (tok.peek_nonspace() != '[') return std::unexpected(invalid_type(tok, "a sequence"));
  tok.bump();
  if (auto r = tok.enter(); !r) return r;
  out.clear();
  const char* const data = tok.input().data();
  const std::size_t n = tok.input().size();
  const std::size_t rows_open = tok.offset();
  // Failures are carried out through this variable, because the callback's return value is the
  // number of bytes used. The callback returns that count on failures too, and the result is
  // looked at after write_cells.
  Result result;
  std::string scratch;
  out.write_cells(n - rows_open, [&](char* const room) -> std::size_t {
    std::size_t used = 0;
    std::size_t width = columns;
    std::size_t row_count = 0;
    for (bool first_row = true;;) {
      auto c = tok.array_step(first_row);
      if (!c) {
        result = std::unexpected(std::move(c.error()));
        return used;
      }
      if (*c == ']') break;
      first_row = false;
      const std::size_t row_start = tok.offset();
      if (*c != '[') {
        result = std::unexpected(invalid_type(tok, "a sequence"));
        return used;
      }
      tok.bump();
      if (auto r = tok.enter(); !r) {
        result = std::move(r);
        return used;
      }
      std::size_t cells = 0;
      std::size_t p = tok.offset();
      for (bool first = true;; first = false) {
        int at;
        // The first cell has no comma before it, and an immediate `]` is an empty row. The bounds
        // test comes first, so a line cut off here goes to the tokenizer for its error.
        if (first && p < n && (data[p] == '"' || data[p] == ']')) {
          at = data[p];
        } else if (!first && p + 1 < n && data[p] == ',' && data[p + 1] == '"') {
          at = '"';
          // Moves from the comma to the cell's opening quote, so that in all the branches `p` ends
          // on the byte that `at` holds. A comma followed by anything but a quote, a closing
          // bracket included, is left to the tokenizer.
          ++p;
        } else if (!first && p < n && data[p] == ']') {
          at = ']';
        } else {
          tok.set_offset(p);
          auto step = tok.array_step(first);
          if (!step) {
            result = std::unexpected(std::move(step.error()));
            return used;
          }
          at = *step;
          p = tok.offset();
        }
        if (at == ']') break;
        ++cells;
        if (at == '"') {
          // The cell is copied before it is known to be plain. If the run does not end in a quote,
          // `used` has not moved, so the decoded text below overwrites what was copied. For
          // `["ab","c"]` the first cell ends at used = 2 and the second at 3, and those ends are
          // what end_cell records.
          const std::size_t end = scan_plain_run<true>(data, p + 1, n, room + used);
          if (end < n && data[end] == '"') {
            used += end - p - 1;
            out.end_cell(used);
            p = end + 1;
            continue;
          }
        }
        // The slow path for escapes, non-ASCII text and cells that are not strings. The last kind
        // is refused by read_text with an invalid type error at the cell's own place.
        tok.set_offset(p);
        if (auto r = read_text(tok, scratch); !r) {
          result = std::move(r);
          return used;
        }
        std::memcpy(room + used, scratch.data(), scratch.size());
        used += scratch.size();
        out.end_cell(used);
        p = tok.offset();
      }
      // `p` stands on the row's closing bracket, so this both takes the bracket and brings the
      // tokenizer up to date before leave() and the next step.
      tok.set_offset(p + 1);
      tok.leave();
      out.end_row();
      // The width is the number of columns when these were read before the rows. It is 0 when
      // "rows" comes first in the line, and then the first row's cell count stands in. It serves
      // only to size the reserve: rows of differing lengths are not refused here.
      if (width == 0) width = cells;
      if (++row_count == 1) {
        const std::size_t row_bytes = std::max<std::size_t>(tok.offset() - row_start, 32);
        // An estimate made once, after the first row. A first row of 10 bytes counts as 32, so
        // with 320 bytes left it gives 1 + 10 = 11 rows, and with two columns room for 22 cells.
        // Rows shorter than the estimate can still be added, as the numbers are a reserve and not
        // a limit.
        const std::size_t rows = 1 + (n - tok.offset()) / row_bytes;
        out.reserve_cells(rows * std::max<std::size_t>(width, 1), rows);
      }
    }
    return used;
  });
  if (!result) return result;
  tok.bump();
  tok.leave();
  return {};
}

// Reads the value in two passes: the first finds where it ends and checks it within the nesting
// budget, the second builds the tree from just that piece of the line.
Result read_value(Tokenizer& tok, json::Value& out) {
  tok.peek_nonspace();
  const std::size_t start = tok.offset();
  Tokenizer sub = Tokenizer::fragment(tok.input(), start, tok.budget());
  for (;;) {
    auto t = sub.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t == json::Token::end) break;
  }
  auto v = json::parse(tok.input().substr(start, sub.offset() - start),
                       json::ParseOptions{.nesting_budget = tok.budget() + 1, .canonical_integers = true});
  // The parser saw only the cut-out piece, so its message is kept but the error is placed at the
  // value's start in the whole line.
  if (!v) return std::unexpected(tok.error_at(v.error().message, start));
  out = std::move(*v);
  tok.set_offset(sub.offset());
  return {};
}

Result read_state(Tokenizer& tok, KernelState& out) {
  if (tok.peek_nonspace() != '"') return std::unexpected(invalid_type(tok, "string or map"));
  const std::size_t at = tok.offset();
  std::string s;
  if (auto r = read_text(tok, s); !r) return r;
  // The index found here is cast straight to KernelState, so this order must stay that of the
  // enumerators. The error text below lists the names again and has to follow as well.
  static constexpr std::array<std::string_view, 4> names{"starting", "idle", "busy", "shutdown"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (s == names[i]) {
      out = static_cast<KernelState>(i);
      return {};
    }
  }
  return std::unexpected(tok.error_at(
      "unknown variant `" + s + "`, expected one of `starting`, `idle`, `busy`, `shutdown`", at));
}

// A record: its keys in declared order, which of them are required, and the reader of field i.
template <class T>
struct Fields;

// Reads the members of an open object (after '{' and the budget taken) into the record until
// '}', which is taken. `first` says no member was read yet.
template <class T>
Result read_members(Tokenizer& tok, T& rec, bool first, std::uint32_t& seen);

// Keys are a few bytes long: compared inline, the length and first byte settling most of them.
[[gnu::always_inline]] inline bool same_key(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Finds the field by its key and hands the value to that field's reader. Bit i of `seen` stands
// for keys[i], so a record can have at most 32 keys. A repeated known key is refused before its
// value is read, while an unknown key is skipped with its value and may repeat.
template <class T>
Result read_field_value(Tokenizer& tok, T& rec, std::string_view key, std::uint32_t& seen) {
  constexpr auto& keys = Fields<T>::keys;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!same_key(keys[i], key)) continue;
    if (seen & (1u << i)) return std::unexpected(tok.error("duplicate field `" + std::string(keys[i]) + "`"));
    seen |= 1u << i;
    return Fields<T>::read(tok, rec, i);
  }
  return skip(tok);
}

template <class T>
Result check_required(Tokenizer& tok, std::uint32_t seen, std::size_t at) {
  // What is left are the required bits not seen, and the lowest one names the error, so of several
  // missing fields the first in declared order is reported. A stream with just "id" has 0b110 &
  // ~0b001 = 0b110, bit 1, which is "name".
  const std::uint32_t missing = Fields<T>::required & ~seen;
  if (missing == 0) return {};
  const auto i = static_cast<std::size_t>(__builtin_ctz(missing));
  return std::unexpected(tok.error_at("missing field `" + std::string(Fields<T>::keys[i]) + "`", at));
}

// A member's key: pointing into the line, or into `copy` when it holds escapes.
Result read_key(Tokenizer& tok, std::string_view& key, std::string& copy) {
  // This relies on read_plain_string leaving the tokenizer at the key when it answers false, since
  // read_string then reads the same key. A key held in `copy` is valid only while `copy` lives
  // unchanged, so the caller keeps both for one member.
  if (tok.read_plain_string(key)) return {};
  auto k = tok.read_string();
  if (!k) return std::unexpected(std::move(k.error()));
  copy.assign(*k);
  key = copy;
  return {};
}

template <class T>
Result read_members(Tokenizer& tok, T& rec, bool first, std::uint32_t& seen) {
  for (;;) {
    auto c = tok.object_step(first);
    if (!c) return std::unexpected(std::move(c.error()));
    if (*c == '}') break;
    first = false;
    std::string_view key;
    std::string key_copy;
    if (auto r = read_key(tok, key, key_copy); !r) return r;
    if (auto r = tok.key_colon(); !r) return r;
    if (auto r = read_field_value(tok, rec, key, seen); !r) return r;
  }
  // Taken before the brace, so that a missing field is reported at the object's closing `}`.
  const std::size_t at = tok.offset();
  tok.bump();
  tok.leave();
  return check_required<T>(tok, seen, at);
}

// A nested record (chart series and points): an object.
template <class T>
Result read_record(Tokenizer& tok, T& rec, std::string_view expected) {
  if (tok.peek_nonspace() != '{') return std::unexpected(invalid_type(tok, expected));
  tok.bump();
  if (auto r = tok.enter(); !r) return r;
  std::uint32_t seen = 0;
  // `seen` starts at zero for each nested record, so a repeated or missing key is judged within
  // its own object and not across the list.
  return read_members(tok, rec, true, seen);
}

template <std::size_t N>
using Keys = std::array<std::string_view, N>;

template <>
struct Fields<event::ChartPoint> {
  static constexpr Keys<6> keys{"time", "value", "open", "high", "low", "close"};
  // The masks read from the right: bit 0 is the first key. Here only "time" is required, and the
  // prices may be left out or null. Adding a key in the middle shifts both the mask and the case
  // numbers in read.
  static constexpr std::uint32_t required = 0b1;
  static Result read(Tokenizer& t, event::ChartPoint& r, std::size_t i) {
    switch (i) {
      case 0: return read_text(t, r.time);
      case 1: return read_optional_text(t, r.value);
      case 2: return read_optional_text(t, r.open);
      case 3: return read_optional_text(t, r.high);
      case 4: return read_optional_text(t, r.low);
      default: return read_optional_text(t, r.close);
    }
  }
};

template <>
struct Fields<event::ChartSeries> {
  static constexpr Keys<2> keys{"name", "points"};
  static constexpr std::uint32_t required = 0b11;
  static Result read(Tokenizer& t, event::ChartSeries& r, std::size_t i) {
    if (i == 0) return read_text(t, r.name);
    return read_list(t, r.points, "a sequence", [](Tokenizer& tt, event::ChartPoint& p) {
      return read_record(tt, p, "struct ChartPoint");
    });
  }
};

template <>
struct Fields<event::Status> {
  static constexpr Keys<4> keys{"state", "id", "python", "protocol"};
  static constexpr std::uint32_t required = 0b1;
  static Result read(Tokenizer& t, event::Status& r, std::size_t i) {
    switch (i) {
      case 0: return read_state(t, r.state);
      case 1: return read_optional_text(t, r.id);
      case 2: return read_optional_text(t, r.python);
      default: {
        if (t.peek_nonspace() == 'n') {
          t.bump();
          r.protocol.reset();
          return t.read_ident("ull");
        }
        // Read into 64 bits with the u32 limit applied, so the cast below loses nothing. The field
        // is set only after success, so a refused number does not leave a truncated value behind.
        std::uint64_t v = 0;
        auto res = read_unsigned(t, v, std::numeric_limits<std::uint32_t>::max(), "u32");
        if (res) r.protocol = static_cast<std::uint32_t>(v);
        return res;
      }
    }
  }
};

template <>
struct Fields<event::Stream> {
  static constexpr Keys<3> keys{"id", "name", "text"};
  // "name" and "text" are required and "id" is not, the same rule that read_compact_stream applies
  // with its own bits. The two must agree, or a line would be judged differently depending on its
  // spacing.
  static constexpr std::uint32_t required = 0b110;
  static Result read(Tokenizer& t, event::Stream& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_text(t, r.name);
      default: return read_text(t, r.text);
    }
  }
};

template <>
struct Fields<event::ExecuteResult> {
  static constexpr Keys<2> keys{"id", "text"};
  static constexpr std::uint32_t required = 0b10;
  static Result read(Tokenizer& t, event::ExecuteResult& r, std::size_t i) {
    return i == 0 ? read_optional_text(t, r.id) : read_text(t, r.text);
  }
};

template <>
struct Fields<event::Error> {
  static constexpr Keys<4> keys{"id", "ename", "evalue", "traceback"};
  // "ename" and "evalue" are required. "traceback" may be left out, but when given it must be a
  // list of strings, as read_texts does not take null.
  static constexpr std::uint32_t required = 0b110;
  static Result read(Tokenizer& t, event::Error& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_text(t, r.ename);
      case 2: return read_text(t, r.evalue);
      default: return read_texts(t, r.traceback);
    }
  }
};

template <>
struct Fields<event::DisplayTable> {
  static constexpr Keys<6> keys{"id", "name", "columns", "rows", "totalRows", "omittedRows"};
  // The four upper keys are required: "columns", "rows", "totalRows" and "omittedRows". "id" and
  // "name" may be missing.
  static constexpr std::uint32_t required = 0b111100;
  static Result read(Tokenizer& t, event::DisplayTable& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_optional_text(t, r.name);
      case 2: return read_texts(t, r.columns);
      // The column count is whatever has been read so far, so it is 0 when "rows" comes before
      // "columns". read_table_rows allows for that, so either order is accepted.
      case 3: return read_table_rows(t, r.rows, r.columns.size());
      case 4: return read_unsigned(t, r.total_rows, std::numeric_limits<std::uint64_t>::max(), "u64");
      default: return read_unsigned(t, r.omitted_rows, std::numeric_limits<std::uint64_t>::max(), "u64");
    }
  }
};

template <>
struct Fields<event::DisplayImage> {
  static constexpr Keys<4> keys{"id", "name", "mime", "base64"};
  static constexpr std::uint32_t required = 0b1100;
  static Result read(Tokenizer& t, event::DisplayImage& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_optional_text(t, r.name);
      case 2: return read_text(t, r.mime);
      default: return read_text(t, r.base64);
    }
  }
};

template <>
struct Fields<event::DisplayHtml> {
  static constexpr Keys<3> keys{"id", "name", "html"};
  static constexpr std::uint32_t required = 0b100;
  static Result read(Tokenizer& t, event::DisplayHtml& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_optional_text(t, r.name);
      default: return read_text(t, r.html);
    }
  }
};

template <>
struct Fields<event::DisplayChart> {
  static constexpr Keys<5> keys{"id", "name", "kind", "title", "series"};
  // Bits 2 and 4 are set, so "kind" and "series" are required while "title" between them is not.
  // The series are read two levels deep, each record with its own required fields.
  static constexpr std::uint32_t required = 0b10100;
  static Result read(Tokenizer& t, event::DisplayChart& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_optional_text(t, r.name);
      case 2: return read_text(t, r.kind);
      case 3: return read_text(t, r.title);
      default:
        return read_list(t, r.series, "a sequence", [](Tokenizer& tt, event::ChartSeries& s) {
          return read_record(tt, s, "struct ChartSeries");
        });
    }
  }
};

template <>
struct Fields<event::DeclareInput> {
  static constexpr Keys<11> keys{"id",   "name", "kind", "label", "default",  "options",
                                 "min",  "max",  "step", "group", "collapsed"};
  // A declaration needs "name" and "kind"; anything else that is left out keeps the value the new
  // record was made with. "label" and "default" may be absent but not null, because read_text
  // takes strings only.
  static constexpr std::uint32_t required = 0b110;
  static Result read(Tokenizer& t, event::DeclareInput& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_text(t, r.name);
      case 2: return read_text(t, r.kind);
      case 3: return read_text(t, r.label);
      case 4: return read_text(t, r.default_value);
      case 5: return read_texts(t, r.options);
      case 6: return read_optional_text(t, r.min);
      case 7: return read_optional_text(t, r.max);
      case 8: return read_optional_text(t, r.step);
      case 9: return read_optional_text(t, r.group);
      default: return read_bool(t, r.collapsed);
    }
  }
};

template <>
struct Fields<event::CommOpen> {
  static constexpr Keys<6> keys{"id", "commId", "targetName", "data", "metadata", "buffers"};
  // "commId" and "targetName" must be there. The data, metadata and buffers may be left out, and
  // the first two take any JSON value.
  static constexpr std::uint32_t required = 0b110;
  static Result read(Tokenizer& t, event::CommOpen& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_text(t, r.comm_id);
      case 2: return read_text(t, r.target_name);
      case 3: return read_value(t, r.data);
      case 4: return read_value(t, r.metadata);
      default: return read_texts(t, r.buffers);
    }
  }
};

template <>
struct Fields<event::CommMsg> {
  static constexpr Keys<4> keys{"id", "commId", "data", "buffers"};
  static constexpr std::uint32_t required = 0b10;
  static Result read(Tokenizer& t, event::CommMsg& r, std::size_t i) {
    switch (i) {
      case 0: return read_optional_text(t, r.id);
      case 1: return read_text(t, r.comm_id);
      case 2: return read_value(t, r.data);
      default: return read_texts(t, r.buffers);
    }
  }
};

template <>
struct Fields<event::CommClose> {
  static constexpr Keys<2> keys{"id", "commId"};
  static constexpr std::uint32_t required = 0b10;
  static Result read(Tokenizer& t, event::CommClose& r, std::size_t i) {
    return i == 0 ? read_optional_text(t, r.id) : read_text(t, r.comm_id);
  }
};

template <>
struct Fields<event::DisplayWidget> {
  static constexpr Keys<2> keys{"id", "modelId"};
  static constexpr std::uint32_t required = 0b10;
  static Result read(Tokenizer& t, event::DisplayWidget& r, std::size_t i) {
    return i == 0 ? read_optional_text(t, r.id) : read_text(t, r.model_id);
  }
};

template <>
struct Fields<event::HostCall> {
  static constexpr Keys<3> keys{"id", "command", "payload"};
  // Here, unlike in most of the events, "id" is required and null is refused for it. "payload" may
  // be left out.
  static constexpr std::uint32_t required = 0b11;
  static Result read(Tokenizer& t, event::HostCall& r, std::size_t i) {
    switch (i) {
      case 0: return read_text(t, r.id);
      case 1: return read_text(t, r.command);
      default: return read_value(t, r.payload);
    }
  }
};

template <>
struct Fields<event::CompleteReply> {
  static constexpr Keys<4> keys{"id", "matches", "replaceStart", "replaceEnd"};
  // Bit 0 is clear, so "id" may be left out, yet its reader is read_text: a null there is an error
  // and not an absent id. The inspect reply treats its "id" in the same way.
  static constexpr std::uint32_t required = 0b1110;
  static Result read(Tokenizer& t, event::CompleteReply& r, std::size_t i) {
    switch (i) {
      case 0: return read_text(t, r.id);
      case 1: return read_texts(t, r.matches);
      case 2: return read_unsigned(t, r.replace_start, std::numeric_limits<std::uint64_t>::max(), "u64");
      default: return read_unsigned(t, r.replace_end, std::numeric_limits<std::uint64_t>::max(), "u64");
    }
  }
};

template <>
struct Fields<event::InspectReply> {
  static constexpr Keys<2> keys{"id", "text"};
  static constexpr std::uint32_t required = 0;
  static Result read(Tokenizer& t, event::InspectReply& r, std::size_t i) {
    return i == 0 ? read_text(t, r.id) : read_text(t, r.text);
  }
};

template <>
struct Fields<event::ExecuteReply> {
  static constexpr Keys<1> keys{"id"};
  // With no required fields an empty record is accepted. Here "id" goes through the optional
  // reader, so null is accepted as well.
  static constexpr std::uint32_t required = 0;
  static Result read(Tokenizer& t, event::ExecuteReply& r, std::size_t) { return read_optional_text(t, r.id); }
};

// The seventeen tags in the variant's order.
constexpr std::array<std::string_view, 17> kTags{
    "status",        "stream",      "execute_result", "error",          "display_table", "display_image",
    "display_html",  "display_chart", "declare_input", "comm_open",     "comm_msg",      "comm_close",
    "display_widget", "host_call",  "complete_reply", "inspect_reply",  "execute_reply"};

std::size_t tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (same_key(kTags[i], tag)) return i;
  // One past the last index marks an unknown tag. Callers must test for it before
  // with_alternative, which would call nothing for such an index and report success.
  return kTags.size();  // Unknown
}

// Makes alternative i of the event and calls f with the record.
template <class F>
Result with_alternative(Event& ev, std::size_t i, F&& f) {
  // The fold compares `i` with each index and runs only the matching branch, which turns a
  // run-time index into the compile-time one that emplace needs. emplace destroys what the event
  // held before, so the record starts fresh. The indices fit only as long as the first 17
  // alternatives stand in the order of kTags.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    Result out;
    ((I == i ? (out = f(ev.value.template emplace<I>()), 0) : 0), ...);
    return out;
  }(std::make_index_sequence<17>{});
}

// Entries of an object read before its tag: key and the offset of its value.
struct Held {
  // An owned copy, because a key with escapes is decoded into a buffer that lasts for just one
  // round of the reading loop.
  std::string key;
  std::size_t offset;
};

}  // namespace

namespace {

// The line the kernel writes for printed text, in its compact form: after the opening below,
// "id", "name" and "text" in any order, each once, simple strings (or null for "id"), nothing
// after the object. Read in one pass; false for anything else, which the full reader then reads
// (or refuses) from the line's start.
constexpr std::string_view kCompactStream = R"({"type":"stream",)";

// The caller must have checked that the line starts with kCompactStream, because reading begins
// right behind it. The bits of `seen` are 1 for "id", 2 for "name" and 4 for "text". On false
// `out` may be partly written.
bool read_compact_stream(std::string_view line, event::Stream& out) {
  const char* const data = line.data();
  const std::size_t n = line.size();
  std::size_t p = kCompactStream.size();
  unsigned seen = 0;
  for (;;) {
    // `p` is at most n here: it starts at the end of a matched opening and later moves one past a
    // comma that lies inside the line. substr therefore cannot throw.
    const std::string_view rest = line.substr(p);
    unsigned field;
    if (rest.starts_with(R"("id":)")) {
      field = 1;
      p += 5;
    } else if (rest.starts_with(R"("name":)")) {
      field = 2;
      p += 7;
    } else if (rest.starts_with(R"("text":)")) {
      field = 4;
      p += 7;
    } else {
      return false;
    }
    // A repeated key is not reported here. Answering false sends the line to the full reader,
    // which produces the duplicate field error.
    if ((seen & field) != 0 || p >= n) return false;
    seen |= field;
    if (field == 1 && data[p] == 'n') {
      if (line.substr(p, 4) != "null") return false;
      out.id.reset();
      p += 4;
    } else {
      if (data[p] != '"') return false;
      std::string& target = field == 1 ? out.id.emplace() : field == 2 ? out.name : out.text;
      p = read_simple_string(data, p, n, target);
      if (p == std::string_view::npos) return false;
    }
    if (p >= n) return false;
    if (data[p] == '}') break;
    if (data[p] != ',') return false;
    ++p;
  }
  // The brace must be the last byte, so trailing white space also goes to the full reader. For
  // `{"type":"stream","name":"stdout","text":"hi"}` the bits 2 and 4 make 6 and the line is taken.
  return p + 1 == n && (seen & 6) == 6;  // "id" may be left out
}

// The event of one line read into `ev` (which the caller made in place in its answer).
// A text of at most this capacity, in an event of printed text read over again, is written over
// in place: a reader that keeps its events for the next lines allocates nothing for them.
constexpr std::size_t kReusedTextBytes = 4096;

Result read_event(std::string_view line, Event& ev) {
  if (line.starts_with(kCompactStream)) {
    // Reuse is limited to an event that already holds a stream whose two texts are within the size
    // limit. A larger buffer is dropped by emplace, so one long text does not keep its room for
    // all the short ones after it.
    auto* stream = std::get_if<event::Stream>(&ev.value);
    if (stream != nullptr && stream->text.capacity() <= kReusedTextBytes && stream->name.capacity() <= kReusedTextBytes) {
      stream->id.reset();  // "name" and "text" are written whole when the line is taken
    } else {
      stream = &ev.value.emplace<event::Stream>();
    }
    // On false the full reader starts again at the first byte. The stream may be half written, but
    // the full reader replaces it once the tag is known. If reading fails, `ev` holds no usable
    // event.
    if (read_compact_stream(line, *stream)) return {};
  }
  Tokenizer tok(line);
  const int c = tok.peek_nonspace();
  if (c != '{') {
    // A negative answer means the end of the line, so an empty or blank line gets the end-of-input
    // text instead of a wrong type.
    if (c < 0) return std::unexpected(tok.error("EOF while parsing a value"));
    return std::unexpected(invalid_type(tok, "an object"));
  }
  tok.bump();
  if (auto r = tok.enter(); !r) return std::unexpected(std::move(r.error()));

  std::optional<std::size_t> tag;
  std::vector<Held> held;
  bool first = true;
  for (;;) {
    auto step = tok.object_step(first);
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == '}') break;
    // Remembered because the one-pass form depends on "type" being the first member: then nothing
    // has been held and the record can be read directly.
    const bool was_first = first;
    first = false;
    std::string_view key;
    std::string key_copy;
    if (auto r = read_key(tok, key, key_copy); !r) return std::unexpected(std::move(r.error()));
    if (auto r = tok.key_colon(); !r) return std::unexpected(std::move(r.error()));
    if (same_key(key, "type")) {
      if (tag) return std::unexpected(tok.error("duplicate field `type`"));
      std::string_view name;
      std::string name_copy;
      // A tag without escapes is used as a view into the line. Any other string is decoded into
      // `name_copy`, and a value that is not a string gets its error from read_text.
      if (tok.peek_nonspace() != '"' || !tok.read_plain_string(name)) {
        if (auto r = read_text(tok, name_copy); !r) return std::unexpected(std::move(r.error()));
        name = name_copy;
      }
      tag = tag_index(name);
      if (was_first) {
        // The usual form: the record follows in the same pass.
        if (*tag == kTags.size()) {
          // An event with an unknown tag is accepted, but its members are still walked, so broken
          // JSON or a second "type" is refused here too. The step gets false because "type" was
          // already read as the first member.
          for (;;) {
            auto s = tok.object_step(false);
            if (!s) return std::unexpected(std::move(s.error()));
            if (*s == '}') break;
            auto k = tok.read_string();
            if (!k) return std::unexpected(std::move(k.error()));
            if (*k == "type") return std::unexpected(tok.error("duplicate field `type`"));
            if (auto r = tok.key_colon(); !r) return std::unexpected(std::move(r.error()));
            if (auto r = skip(tok); !r) return std::unexpected(std::move(r.error()));
          }
          tok.bump();
          tok.leave();
          ev.value.emplace<event::Unknown>();
        } else {
          auto r = with_alternative(ev, *tag, [&](auto& rec) -> Result {
            using T = std::decay_t<decltype(rec)>;
            if constexpr (std::is_same_v<T, event::Unknown>) {
              return {};
            } else {
              // "type" given again among the members is refused like any repeated key.
              std::uint32_t seen = 0;
              // Does the work of read_members with one test more. That test is needed because
              // "type" is not among a record's keys, and read_field_value would skip it as
              // unknown.
              for (bool member_first = false;;) {
                auto s = tok.object_step(member_first);
                if (!s) return std::unexpected(std::move(s.error()));
                if (*s == '}') break;
                std::string_view k;
                std::string k_copy;
                if (auto rr = read_key(tok, k, k_copy); !rr) return rr;
                if (same_key(k, "type")) return std::unexpected(tok.error("duplicate field `type`"));
                if (auto rr = tok.key_colon(); !rr) return rr;
                if (auto rr = read_field_value(tok, rec, k, seen); !rr) return rr;
              }
              const std::size_t at = tok.offset();
              tok.bump();
              tok.leave();
              return check_required<T>(tok, seen, at);
            }
          });
          if (!r) return std::unexpected(std::move(r.error()));
        }
        // After the object nothing more may follow on the line; the late-tag path below makes the
        // same check before it looks at the tag.
        if (auto r = tok.finish(); !r) return std::unexpected(std::move(r.error()));
        return {};
      }
      continue;
    }
    // Moves to the value's first byte before the offset is stored, so the value can later be read
    // from exactly there.
    tok.peek_nonspace();
    held.push_back(Held{std::string(key), tok.offset()});
    // Finds the next member and checks the value's syntax. Its type cannot be checked before the
    // tag is known, so that happens in the second reading.
    if (auto r = skip(tok); !r) return std::unexpected(std::move(r.error()));
  }
  const std::size_t close_at = tok.offset();
  tok.bump();
  tok.leave();
  if (auto r = tok.finish(); !r) return std::unexpected(std::move(r.error()));
  // Reported only after the whole line proved well formed, so a syntax error comes before a
  // missing tag. The place is that of the closing brace, saved before it was taken.
  if (!tag) return std::unexpected(tok.error_at("missing field `type`", close_at));
  if (*tag == kTags.size()) {
    ev.value.emplace<event::Unknown>();
    return {};
  }
  // The tag came late: read the held entries as the record, each from its own place.
  auto r = with_alternative(ev, *tag, [&](auto& rec) -> Result {
    using T = std::decay_t<decltype(rec)>;
    if constexpr (std::is_same_v<T, event::Unknown>) {
      return {};
    } else {
      std::uint32_t seen = 0;
      for (const auto& h : held) {
        // Each held value gets a tokenizer over the whole line, so its errors carry offsets in the
        // line and not in a piece of it. `tok` has already left the object, so the nesting budget
        // is given outright. `seen` is shared by all entries, which is how a repeated key is still
        // found.
        Tokenizer sub = Tokenizer::fragment(line, h.offset, 127);
        if (auto rr = read_field_value(sub, rec, h.key, seen); !rr) return rr;
      }
      return check_required<T>(tok, seen, close_at);
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

namespace {

// The heap room of a text: none while it fits in the string itself.
std::size_t room_of(const std::string& s) noexcept {
  // An empty string's capacity is what fits inside the object itself, so only a larger capacity
  // means heap room. The extra byte is the terminating zero, which capacity() does not count.
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
std::size_t room_of(const std::optional<std::string>& s) noexcept { return s ? room_of(*s) : 0; }
// Declared ahead of the list template, because ordinary name lookup from a template sees only what
// was declared before it. The bodies must come later, since the one for a series calls the list
// template for its points.
std::size_t room_of(const event::ChartPoint& p) noexcept;
std::size_t room_of(const event::ChartSeries& s) noexcept;
template <class T>
std::size_t room_of(const std::vector<T>& list) noexcept {
  // The capacity is counted and not the size, as unused slots take room too. Each item's own body
  // is already in this product, so the loop adds only what the items hold outside themselves.
  std::size_t n = list.capacity() * sizeof(T);
  if constexpr (!std::is_trivially_copyable_v<T>) {
    for (const auto& item : list) n += room_of(item);
  }
  return n;
}
std::size_t room_of(const event::ChartPoint& p) noexcept {
  return room_of(p.time) + room_of(p.value) + room_of(p.open) + room_of(p.high) + room_of(p.low) + room_of(p.close);
}
std::size_t room_of(const event::ChartSeries& s) noexcept { return room_of(s.name) + room_of(s.points); }
// Its cells' bytes and their ends; the table keeps no more room than that as it is read.
std::size_t room_of(const domain::TextRows& rows) noexcept {
  const std::size_t cells = rows.cell_count();
  std::size_t text = 0;
  for (std::size_t c = 0; c < cells; ++c) text += rows.cell(c).size();
  // One size per cell end and one per row. Two rows of three cells with 30 bytes of text give 30 +
  // (6 + 2) * 8 = 94 where a size takes 8 bytes.
  return text + (cells + rows.size()) * sizeof(std::size_t);
}

// Adds up the heap room of an event's texts, lists and table for held_bytes; JSON values are not
// part of the sum. std::visit needs an overload for every alternative, so a new event kind does
// not compile until it has one here. A new text or list field in an existing event has to be added
// by hand.
struct HeldRoom {
  std::size_t operator()(const event::Status& e) const noexcept { return room_of(e.id) + room_of(e.python); }
  std::size_t operator()(const event::Stream& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.text);
  }
  std::size_t operator()(const event::ExecuteResult& e) const noexcept { return room_of(e.id) + room_of(e.text); }
  std::size_t operator()(const event::Error& e) const noexcept {
    return room_of(e.id) + room_of(e.ename) + room_of(e.evalue) + room_of(e.traceback);
  }
  std::size_t operator()(const event::DisplayTable& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.columns) + room_of(e.rows);
  }
  std::size_t operator()(const event::DisplayImage& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.mime) + room_of(e.base64);
  }
  std::size_t operator()(const event::DisplayHtml& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.html);
  }
  std::size_t operator()(const event::DisplayChart& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.kind) + room_of(e.title) + room_of(e.series);
  }
  std::size_t operator()(const event::DeclareInput& e) const noexcept {
    return room_of(e.id) + room_of(e.name) + room_of(e.kind) + room_of(e.label) + room_of(e.default_value) +
           room_of(e.options) + room_of(e.min) + room_of(e.max) + room_of(e.step) + room_of(e.group);
  }
  std::size_t operator()(const event::CommOpen& e) const noexcept {
    return room_of(e.id) + room_of(e.comm_id) + room_of(e.target_name) + room_of(e.buffers);
  }
  std::size_t operator()(const event::CommMsg& e) const noexcept {
    return room_of(e.id) + room_of(e.comm_id) + room_of(e.buffers);
  }
  std::size_t operator()(const event::CommClose& e) const noexcept { return room_of(e.id) + room_of(e.comm_id); }
  std::size_t operator()(const event::DisplayWidget& e) const noexcept { return room_of(e.id) + room_of(e.model_id); }
  std::size_t operator()(const event::HostCall& e) const noexcept { return room_of(e.id) + room_of(e.command); }
  std::size_t operator()(const event::CompleteReply& e) const noexcept { return room_of(e.id) + room_of(e.matches); }
  std::size_t operator()(const event::InspectReply& e) const noexcept { return room_of(e.id) + room_of(e.text); }
  std::size_t operator()(const event::ExecuteReply& e) const noexcept { return room_of(e.id); }
  std::size_t operator()(const event::LineDropped& e) const noexcept { return room_of(e.host_call) + room_of(e.cell); }
  std::size_t operator()(const event::Unknown&) const noexcept { return 0; }
  std::size_t operator()(const event::RefusedLines& e) const noexcept { return room_of(e.cell); }
};

}  // namespace

// Keeps one entry per reason, in order of first appearance, with a count of lines and a sum of
// bytes. Lines of 100 and 50 bytes for the same reason give one entry with 2 lines and 150 bytes.
// `field_bytes` is stored from the first line of a reason and ignored for later ones.
bool event::RefusedLines::add(std::uint8_t reason, std::uint64_t bytes, std::uint64_t field_bytes) noexcept {
  std::size_t i = 0;
  while (i < reasons && of[i].reason != reason) ++i;
  if (i == reasons) {
    // With the table full, a new reason is not recorded and the caller learns of it by the false.
    // Reasons already present can still be counted, as this test is reached only when none
    // matched.
    if (reasons == kReasons) return false;
    of[i] = Of{reason, 0, 0, field_bytes};
    ++reasons;
  }
  ++of[i].lines;
  of[i].bytes += bytes;
  return true;
}

std::size_t Event::held_bytes() const noexcept {
  // std::visit throws on a variant left without a value by a failed emplace, and an exception
  // leaving this noexcept function would end the program.
  if (value.valueless_by_exception()) return sizeof(Event);
  return sizeof(Event) + std::visit(HeldRoom{}, value);
}

// Reads into an event the caller keeps, which lets a run of printed text reuse its strings. On an
// error `into` may already have been changed and should not be read as an event.
std::expected<void, json::Error> Event::parse_line_into(std::string_view line, Event& into) {
  return read_event(line, into);
}

std::expected<Event, json::Error> Event::parse_line(std::string_view line) {
  // The event is made inside the answer and filled there, so a large record is not moved on
  // success. On failure the error takes its place, and no half-read event reaches the caller.
  std::expected<Event, json::Error> out(std::in_place);
  if (auto r = read_event(line, *out); !r) out = std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace kova::python
