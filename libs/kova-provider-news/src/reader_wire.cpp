// The reader process's frames: writing them, and reading them back with every field checked.
#include "reader_wire.hpp"

#include <algorithm>
#include <cstring>

#include "kova/domain/web_address.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::reader {

namespace {

// Caps of the fields of an answer: what a read keeps of each (the reads cut them before they
// answer), so that no honest read gives more.
constexpr std::size_t kMaxNote = 256;
constexpr std::size_t kMaxNotes = 8;
// A block's text; the blocks together are checked against the cap of the HTML kova writes.
constexpr std::size_t kMaxBlockText = article::kReaderHtmlCap;
// The count is checked against this before the block vector is sized, so a few bytes claiming
// billions of blocks cannot cause a huge allocation.
constexpr std::size_t kMaxBlocks = article::kReaderHtmlCap / 7 + 1;
// A UTF-8 character takes at most four bytes, hence the factor. The larger of the two caps is
// taken because read_entry also accepts a summary equal to the title, and a title may fill
// kTextBytesKept.
constexpr std::size_t kMaxSummary = std::max(kSummaryChars * 4, kTextBytesKept);

// The first payload byte of everything the reader process sends back. The numbers are the wire
// format, so both ends must agree on them. Undecoded has to stay the highest value, because
// answer_kind refuses any byte above it; a kind added later must move that check too.
enum class AnswerKind : std::uint8_t {
  None = 0,
  View = 1,
  Consent = 2,
  Entries = 3,
  NotFeed = 4,
  Probe = 5,
  Hello = 6,
  ParserStopped = 7,
  Undecoded = 8,  // a page that read as no text, and why
};

// Builds one frame in the caller's string: it empties the string, leaves room for the header,
// appends fields and fills in the length when it is destroyed. The string therefore holds a usable
// frame only once the writer has gone out of scope, and it must outlive the writer.
class FrameWriter {
 public:
  explicit FrameWriter(std::string& out) : out_(out) {
    out_.clear();
    out_.append(kFrameHeader, '\0');
  }
  // Writes the payload length into the reserved bytes, lowest byte first, leaving the header
  // itself out of the count. A payload of 300 bytes starts the frame with 0x2C, 0x01. Bytes
  // announced through str_later are counted although they are not in the string, since the
  // receiver sees them as part of the same frame.
  ~FrameWriter() {
    const auto n = static_cast<std::uint32_t>(out_.size() - kFrameHeader + later_);
    for (std::size_t i = 0; i < kFrameHeader; ++i) out_[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  // A copy would refer to the same string and write the length a second time from its own later_.
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  // The last field's length only: its bytes are sent after the frame's head, from where they are.
  std::string_view str_later(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    // Holds one size only, so a frame can have a single deferred field, and nothing may be written
    // after it: the receiver expects its bytes directly behind this length.
    later_ = s.size();
    return s;
  }
  // The leading byte keeps an absent value apart from an empty one: absent is a lone 0, empty is a
  // 1 followed by a zero length.
  void opt(const std::optional<std::string>& s) {
    u8(s ? 1 : 0);
    if (s) str(*s);
  }

 private:
  std::string& out_;
  std::size_t later_ = 0;
};

// Takes fields off the front of a payload in the order they were written. A read returns false
// when the bytes run out or break a rule; part of the input may be consumed by then, so callers
// give up on the whole payload instead of trying another read. It holds only a view, so the
// payload must outlive the reader.
class FrameReader {
 public:
  explicit FrameReader(std::string_view in) : in_(in) {}

  bool u8(std::uint8_t& v) {
    if (in_.empty()) return false;
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool flag(bool& v) {
    std::uint8_t b = 0;
    // Anything but 0 or 1 is refused, so a flag has exactly one encoding for each value.
    if (!u8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (in_.size() < 4) return false;
    v = 0;
    // Through unsigned char first: where char is signed, a byte such as 0xFF would otherwise widen
    // to a negative number and set the upper bits as well.
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(in_[i])} << (8 * i);
    in_.remove_prefix(4);
    return true;
  }
  // For numbers that size a container. The cap is applied here, before the caller resizes, and n
  // is left untouched on failure.
  bool count(std::size_t& n, std::size_t cap) {
    std::uint32_t v = 0;
    if (!u32(v) || v > cap) return false;
    n = v;
    return true;
  }
  // Bytes as sent (a request's body need not be UTF-8).
  bool bytes(std::string_view& s, std::size_t cap) {
    std::uint32_t n = 0;
    // The length is compared with what is left before the view is cut, because remove_prefix past
    // the end is undefined. The result points into the payload and is not a copy; text() makes the
    // copy.
    if (!u32(n) || n > cap || n > in_.size()) return false;
    s = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  // Text of an answer: well-formed UTF-8 within its cap.
  bool text(std::string& s, std::size_t cap) {
    std::string_view v;
    if (!bytes(v, cap) || !text::is_valid_utf8(v)) return false;
    s.assign(v);
    return true;
  }
  bool opt(std::optional<std::string>& s, std::size_t cap) {
    bool present = false;
    if (!flag(present)) return false;
    // Absent leaves s as it was, so callers pass a freshly made, empty optional.
    if (!present) return true;
    s.emplace();
    return text(*s, cap);
  }
  // Decoders end with this check, so a payload with bytes left over after its last field is
  // refused rather than partly believed.
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// The field order here must match read_view exactly, as nothing in the frame names the fields. The
// blocks are sent instead of HTML; the receiving side builds the HTML itself.
void write_view(FrameWriter& w, const article::ViewData& d) {
  const domain::NewsArticleView& v = d.view;
  w.str(v.url);
  w.str(v.resolved_url);
  w.str(v.site);
  w.opt(v.title);
  w.opt(v.byline);
  w.opt(v.published_at);
  w.u32(v.text_length);
  w.u8(v.blocked ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(v.notes.size()));
  for (const auto& note : v.notes) w.str(note);
  w.u32(static_cast<std::uint32_t>(d.blocks.size()));
  for (const auto& b : d.blocks) {
    w.u8(static_cast<std::uint8_t>(b.kind));
    w.u8(b.level);
    w.str(b.text);
  }
}

// The view as data, its HTML written here from blocks of the kinds a read gives.
bool read_view(FrameReader& r, domain::NewsArticleView& v) {
  std::size_t notes = 0;
  // The two addresses are kova's own, as it asked (checked against the request by the caller).
  std::string_view url, resolved_url;
  // The two addresses are read as raw bytes, without the UTF-8 check the other strings get,
  // because the caller compares them byte for byte with what it asked for.
  if (!r.bytes(url, kMaxRequestBytes) || !r.bytes(resolved_url, kMaxRequestBytes) ||
      !r.text(v.site, kTextBytesKept) || !r.opt(v.title, kTextBytesKept) || !r.opt(v.byline, kTextBytesKept) ||
      !r.opt(v.published_at, kTextBytesKept) || !r.u32(v.text_length) || !r.flag(v.blocked) ||
      !r.count(notes, kMaxNotes)) {
    return false;
  }
  v.url.assign(url);
  v.resolved_url.assign(resolved_url);
  v.notes.resize(notes);
  for (auto& note : v.notes) {
    // The notes are the reader's own texts, never the page's.
    if (!r.text(note, kMaxNote)) return false;
    if (note != article::kNoTextNote && note != article::kBotCheckNote && note != article::kCutShortNote) return false;
  }
  std::size_t count = 0;
  if (!r.count(count, kMaxBlocks)) return false;
  // A blocked view has no text; any other has some.
  if (v.blocked != (count == 0)) return false;
  // Safe to size at once, since count is already held to kMaxBlocks. An empty list reaches this
  // point only for a blocked view.
  std::vector<article::ViewBlock> blocks(count);
  for (auto& b : blocks) {
    std::uint8_t kind = 0;
    if (!r.u8(kind) || !r.u8(b.level) || !r.text(b.text, kMaxBlockText)) return false;
    b.kind = static_cast<article::BlockKind>(kind);
  }
  // An unknown kind or level, or more than the cap, is refused by the writing.
  auto html = article::write_view_html(blocks);
  if (!html) return false;
  // The HTML in the finished view is what write_view_html made from the checked blocks; no markup
  // is taken from the frame as such.
  v.html = std::move(*html);
  return true;
}

// Mirrors read_consent field for field; each form field goes as a name and a value, in the form's
// order.
void write_consent(FrameWriter& w, const ConsentForm& f) {
  w.str(f.action);
  w.u8(f.post ? 1 : 0);
  w.u8(f.agrees ? 1 : 0);
  w.u32(static_cast<std::uint32_t>(f.fields.size()));
  for (const auto& [name, value] : f.fields) {
    w.str(name);
    w.str(value);
  }
}

bool read_consent(FrameReader& r, ConsentForm& f) {
  std::size_t fields = 0;
  if (!r.text(f.action, kConsentActionBytesKept) || !r.flag(f.post) || !r.flag(f.agrees) ||
      !r.count(fields, kConsentFieldsKept)) {
    return false;
  }
  // Unlike an entry's link, which is merely emptied, a form action that is not a web address
  // refuses the whole answer.
  if (!domain::is_web_address(f.action)) return false;
  f.fields.resize(fields);
  for (auto& [name, value] : f.fields) {
    // A field may have an empty value but not an empty name.
    if (!r.text(name, kConsentNameBytesKept) || !r.text(value, kConsentValueBytesKept) || name.empty()) return false;
  }
  return true;
}

// Symbols come last, behind their count. read_entry must take the fields in this same order.
void write_entry(FrameWriter& w, const FeedEntry& e) {
  w.str(e.title);
  w.str(e.link);
  w.str(e.summary);
  w.str(e.published_at);
  w.str(e.image_url);
  w.u32(static_cast<std::uint32_t>(e.symbols.size()));
  for (const auto& s : e.symbols) w.str(s);
}

// Fills one entry, and fails on a field that is too long, badly encoded or against the rules
// below. One failing entry makes decode_feed_answer refuse the whole list.
bool read_entry(FrameReader& r, FeedEntry& e) {
  std::size_t symbols = 0;
  if (!r.text(e.title, kTextBytesKept) || !r.text(e.link, kAddressBytesKept) || !r.text(e.summary, kMaxSummary) ||
      !r.text(e.published_at, kTextBytesKept) || !r.text(e.image_url, kAddressBytesKept) ||
      !r.count(symbols, parse::kSymbolsKept)) {
    return false;
  }
  // Titled entries only; a summary as kept; a date is one the feed reader writes.
  if (e.title.empty() || (e.summary != e.title && text::char_count(e.summary) > kSummaryChars)) return false;
  // An empty date means the entry has none and is accepted; one that is present must parse.
  if (!e.published_at.empty() && !parse::parse_entry_date(e.published_at)) return false;
  // A link or picture that is not a web address is left out, as the reader is told to: the
  // entry itself is kept.
  e.link = domain::web_address_or_empty(e.link);
  e.image_url = domain::web_address_or_empty(e.image_url);
  e.symbols.resize(symbols);
  for (auto& s : e.symbols) {
    if (!r.text(s, parse::kSymbolBytesKept) || s.empty()) return false;
  }
  return true;
}

// The kind byte of an answer payload.
std::optional<AnswerKind> answer_kind(FrameReader& r) {
  std::uint8_t kind = 0;
  // Empty when the payload has no byte left or the byte is above the last kind. The cast below is
  // thus made only for values the enum names.
  if (!r.u8(kind) || kind > static_cast<std::uint8_t>(AnswerKind::Undecoded)) return std::nullopt;
  return static_cast<AnswerKind>(kind);
}

}  // namespace

// The inverse of what FrameWriter's destructor writes. The header must hold kFrameHeader readable
// bytes; the number is returned as sent, with no cap applied, so limiting it is up to the caller.
std::uint32_t frame_length(const char* header) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < kFrameHeader; ++i) n |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  return n;
}

// Leaves the frame's head in out and returns the last field's bytes, which must be sent right
// after it. For a page, wire text or feed that view points at the request's own data, so the data
// must stay alive until it is sent. Hold and probe requests have no such field: the view is empty
// and out is the complete frame.
std::string_view encode_request(const Request& request, std::string& out) {
  std::string_view later;
  FrameWriter w(out);
  std::visit(
      [&](const auto& what) {
        using T = std::decay_t<decltype(what)>;
        if constexpr (std::is_same_v<T, PageRequest>) {
          w.u8(static_cast<std::uint8_t>(RequestKind::Page));
          // The time follows the kind in every request, which lets decode_request read both before
          // it knows which request it has.
          w.u32(request.time_ms);
          w.str(what.page.url);
          w.str(what.page.page_url);
          w.u8(what.page.consent_wanted ? 1 : 0);
          w.u8(what.page.consent_host ? 1 : 0);
          w.str(what.page.charset);
          later = w.str_later(what.page.body);
        } else if constexpr (std::is_same_v<T, WireTextRequest>) {
          w.u8(static_cast<std::uint8_t>(RequestKind::WireText));
          w.u32(request.time_ms);
          w.str(what.url);
          later = w.str_later(what.html);
        } else if constexpr (std::is_same_v<T, FeedRequest>) {
          w.u8(static_cast<std::uint8_t>(RequestKind::Feed));
          w.u32(request.time_ms);
          w.str(what.url);
          w.str(what.charset);
          w.u8(what.none_by_parser ? 1 : 0);
          w.u32(static_cast<std::uint32_t>(what.without_parser.size()));
          for (const std::uint32_t item : what.without_parser) w.u32(item);
          later = w.str_later(what.bytes);
        } else if constexpr (std::is_same_v<T, HoldRequest>) {
          w.u8(static_cast<std::uint8_t>(RequestKind::Hold));
          w.u32(request.time_ms);
          w.u8(what.spin ? 1 : 0);
          w.u32(what.keep_mib);
        } else {
          w.u8(static_cast<std::uint8_t>(RequestKind::Probe));
          w.u32(request.time_ms);
        }
      },
      request.what);
  return later;
}

// Adjusts a head when its last field will have another size than the one encoded. It works only
// for a head that ends in a str_later length, because it overwrites the final four bytes. With 10
// payload bytes in the head and a field of 100, the frame length becomes 110 and the field's
// length 100.
void set_last_field_size(std::string& head, std::size_t bytes) {
  // The frame's length leads the head, the last field's own length ends it.
  auto put = [&head](std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) head[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(0, static_cast<std::uint32_t>(head.size() - kFrameHeader + bytes));
  put(head.size() - 4, static_cast<std::uint32_t>(bytes));
}

// Text fields of the decoded request are views into payload, not copies, so the payload's buffer
// must outlive the request.
std::optional<Request> decode_request(std::string_view payload) {
  FrameReader r(payload);
  std::uint8_t kind = 0;
  Request request;
  if (!r.u8(kind) || !r.u32(request.time_ms)) return std::nullopt;
  // The byte is not range-checked beforehand; a number matching no request falls to the default
  // and is refused.
  switch (static_cast<RequestKind>(kind)) {
    case RequestKind::Page: {
      PageRequest p;
      if (!r.bytes(p.page.url, kMaxRequestBytes) || !r.bytes(p.page.page_url, kMaxRequestBytes) ||
          !r.flag(p.page.consent_wanted) || !r.flag(p.page.consent_host) ||
          !r.bytes(p.page.charset, kMaxRequestBytes) || !r.bytes(p.page.body, kMaxRequestBytes)) {
        return std::nullopt;
      }
      request.what = p;
      break;
    }
    case RequestKind::WireText: {
      WireTextRequest t;
      if (!r.bytes(t.url, kMaxRequestBytes) || !r.bytes(t.html, kMaxRequestBytes)) return std::nullopt;
      request.what = t;
      break;
    }
    case RequestKind::Feed: {
      FeedRequest f;
      std::size_t items = 0;
      if (!r.bytes(f.url, kMaxRequestBytes) || !r.bytes(f.charset, kMaxRequestBytes) ||
          !r.flag(f.none_by_parser) || !r.count(items, kItemsWithoutParser)) {
        return std::nullopt;
      }
      f.without_parser.resize(items);
      for (auto& item : f.without_parser) {
        if (!r.u32(item)) return std::nullopt;
      }
      // Read after the item list because encode_request sends the feed's bytes as the deferred
      // last field.
      if (!r.bytes(f.bytes, kMaxRequestBytes)) return std::nullopt;
      request.what = f;
      break;
    }
    case RequestKind::Hold: {
      HoldRequest h;
      if (!r.flag(h.spin) || !r.u32(h.keep_mib)) return std::nullopt;
      request.what = h;
      break;
    }
    case RequestKind::Probe: request.what = ProbeRequest{}; break;
    default: return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return request;
}

namespace {

// A loader's reason, as much of it as a note holds, cut between characters.
std::string note_of(std::string_view reason) {
  std::string note = text::to_valid_utf8(reason);
  if (note.size() > kMaxNote) {
    // Steps back while the first byte to be dropped is a continuation byte (10xxxxxx), so no
    // character is split. If a three-byte character starts at byte 255, byte 256 is a
    // continuation, the cut moves to 255 and the character goes as a whole. Without this, text()
    // would refuse the note as malformed.
    std::size_t at = kMaxNote;
    while (at > 0 && (static_cast<unsigned char>(note[at]) & 0xC0) == 0x80) --at;
    note.resize(at);
  }
  return note;
}

}  // namespace

// The second text is repaired and shortened by note_of; the first is written as given, so it must
// already be valid UTF-8 of at most kMaxNote bytes for decode_hello to take it.
void encode_hello(const Hello& hello, std::string& out) {
  FrameWriter w(out);
  w.u8(static_cast<std::uint8_t>(AnswerKind::Hello));
  w.u8(hello.filtered ? 1 : 0);
  w.str(hello.note);
  w.str(note_of(hello.unable));
}

std::optional<Hello> decode_hello(std::string_view payload) {
  FrameReader r(payload);
  Hello hello;
  if (answer_kind(r) != AnswerKind::Hello || !r.flag(hello.filtered) || !r.text(hello.note, kMaxNote)) {
    return std::nullopt;
  }
  // A hello that ends at its note (a stand-in's) is a process that reads.
  if (!r.done() && (!r.text(hello.unable, kMaxNote) || !r.done())) return std::nullopt;
  return hello;
}

void encode_answer(const Answer& answer, std::string& out) {
  FrameWriter w(out);
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, NoAnswer>) {
          w.u8(static_cast<std::uint8_t>(AnswerKind::None));
        } else if constexpr (std::is_same_v<T, PageData>) {
          // Only one thing is sent for a page, and the order decides which: a consent form goes
          // before a view, a view before the reason for no text. With none of them the answer is
          // None.
          if (a.consent) {
            w.u8(static_cast<std::uint8_t>(AnswerKind::Consent));
            write_consent(w, *a.consent);
          } else if (a.view) {
            w.u8(static_cast<std::uint8_t>(AnswerKind::View));
            write_view(w, *a.view);
          } else if (!a.undecoded.empty()) {
            w.u8(static_cast<std::uint8_t>(AnswerKind::Undecoded));
            w.str(note_of(a.undecoded));
          } else {
            w.u8(static_cast<std::uint8_t>(AnswerKind::None));
          }
        } else if constexpr (std::is_same_v<T, std::vector<FeedEntry>>) {
          w.u8(static_cast<std::uint8_t>(AnswerKind::Entries));
          // Entries are written in the order given and must already be sorted by
          // parse::entry_order, since decode_feed_answer refuses a list that is not.
          w.u32(static_cast<std::uint32_t>(a.size()));
          for (const auto& e : a) write_entry(w, e);
        } else if constexpr (std::is_same_v<T, NotFeed>) {
          w.u8(static_cast<std::uint8_t>(AnswerKind::NotFeed));
          w.str(note_of(a.undecoded));
        } else {
          w.u8(static_cast<std::uint8_t>(AnswerKind::Probe));
          // The error numbers are signed but travel as unsigned 32-bit values; decode_probe_answer
          // casts them back, so -1 is sent as 0xFFFFFFFF and returns as -1.
          w.u32(static_cast<std::uint32_t>(a.socket_error));
          w.u32(static_cast<std::uint32_t>(a.open_error));
          w.u32(static_cast<std::uint32_t>(a.exec_error));
        }
      },
      answer);
}

void encode_answer(const std::optional<article::ViewData>& wire_view, std::string& out) {
  FrameWriter w(out);
  if (!wire_view) {
    w.u8(static_cast<std::uint8_t>(AnswerKind::None));
    // The writer's destructor still runs on this early return, so the one-byte frame gets its
    // length.
    return;
  }
  w.u8(static_cast<std::uint8_t>(AnswerKind::View));
  write_view(w, *wire_view);
}

// An empty result means the payload was refused; a PageRead with nothing set means a well-formed
// answer of None. Callers need to keep the two apart.
std::optional<PageRead> decode_page_answer(std::string_view payload, const PageToRead& asked) {
  FrameReader r(payload);
  PageRead read;
  // A missing or unknown kind is turned into Hello, which is not an answer to a page request and
  // so ends in the default. The wire and feed decoders do the same.
  switch (answer_kind(r).value_or(AnswerKind::Hello)) {
    case AnswerKind::None: break;
    case AnswerKind::View:
      read.view.emplace();
      if (!read_view(r, *read.view)) return std::nullopt;
      // The view is of the page asked for.
      if (read.view->url != asked.url || read.view->resolved_url != asked.page_url) return std::nullopt;
      break;
    case AnswerKind::Consent:
      read.consent.emplace();
      // A consent form is accepted only if the request wanted one, whatever its contents.
      if (!asked.consent_wanted || !read_consent(r, *read.consent)) return std::nullopt;
      break;
    case AnswerKind::Undecoded:
      if (!r.text(read.undecoded, kMaxNote) || read.undecoded.empty()) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return read;
}

// The outer optional is empty when the payload is refused, the inner one when the reader answered
// that there is no view. A test of the outer alone does not show that there is an article.
std::optional<std::optional<domain::NewsArticleView>> decode_wire_answer(std::string_view payload,
                                                                         std::string_view url) {
  FrameReader r(payload);
  std::optional<domain::NewsArticleView> view;
  switch (answer_kind(r).value_or(AnswerKind::Hello)) {
    case AnswerKind::None: break;
    case AnswerKind::View:
      view.emplace();
      // The view must carry the address asked for, and a blocked one is refused here, though
      // decode_page_answer accepts it.
      if (!read_view(r, *view) || view->url != url || view->blocked) return std::nullopt;
      break;
    default: return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return view;
}

// Nested like decode_wire_answer: outer empty for a refused payload, inner empty for NotFeed. An
// Entries answer with a count of zero gives an empty list, which is a feed without entries.
std::optional<std::optional<std::vector<FeedEntry>>> decode_feed_answer(std::string_view payload,
                                                                        std::string* undecoded) {
  FrameReader r(payload);
  std::optional<std::vector<FeedEntry>> entries;
  switch (answer_kind(r).value_or(AnswerKind::Hello)) {
    case AnswerKind::NotFeed: {
      std::string why;
      if (!r.text(why, kMaxNote)) return std::nullopt;
      // Set before the check for leftover bytes below, so the text means something only when the
      // function returns a value. It can be empty, as a NotFeed answer need not give a reason.
      if (undecoded) *undecoded = std::move(why);
      break;
    }
    case AnswerKind::Entries: {
      std::size_t n = 0;
      if (!r.count(n, parse::kEntriesKept)) return std::nullopt;
      entries.emplace(n);
      for (auto& e : *entries) {
        if (!read_entry(r, e)) return std::nullopt;
      }
      // In the order the feed reader gives them.
      if (!std::is_sorted(entries->begin(), entries->end(), parse::entry_order)) return std::nullopt;
      break;
    }
    default: return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return entries;
}

// Writes a complete frame, header included, into a fixed array, without FrameWriter or any
// allocation, which is how it can be noexcept.
void encode_parser_stop(std::uint32_t item, std::array<char, kParserStopFrame>& out) noexcept {
  // The payload is one kind byte and a four-byte item, so the array must be exactly kFrameHeader +
  // 5 bytes: decode_parser_stop refuses a longer payload through done().
  constexpr std::uint32_t kPayload = kParserStopFrame - kFrameHeader;
  for (std::size_t i = 0; i < kFrameHeader; ++i) out[i] = static_cast<char>((kPayload >> (8 * i)) & 0xFF);
  out[kFrameHeader] = static_cast<char>(AnswerKind::ParserStopped);
  for (std::size_t i = 0; i < 4; ++i) out[kFrameHeader + 1 + i] = static_cast<char>((item >> (8 * i)) & 0xFF);
}

std::optional<std::uint32_t> decode_parser_stop(std::string_view payload) {
  FrameReader r(payload);
  std::uint32_t item = 0;
  if (answer_kind(r) != AnswerKind::ParserStopped || !r.u32(item) || !r.done()) return std::nullopt;
  return item;
}

std::optional<ProbeReport> decode_probe_answer(std::string_view payload) {
  FrameReader r(payload);
  ProbeReport report;
  std::uint32_t a = 0, b = 0, c = 0;
  // Three numbers and nothing more, in the order encode_answer writes them: socket, open, exec.
  // The report is filled only after the whole payload has been checked.
  if (answer_kind(r) != AnswerKind::Probe || !r.u32(a) || !r.u32(b) || !r.u32(c) || !r.done()) return std::nullopt;
  report.socket_error = static_cast<int>(a);
  report.open_error = static_cast<int>(b);
  report.exec_error = static_cast<int>(c);
  return report;
}

}  // namespace kova::provider::news::reader
