// The news stream's client settings, frames and messages.
#include "kova/provider/alpaca/news.hpp"

#include "kova/domain/web_address.hpp"
#include <limits>
#include <utility>

#include "kova/json/parse.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/log/log.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::alpaca {

namespace {

// Turns Alpaca's news JSON into typed records and domain items. A whole answer goes through
// read_news_response; a stream frame goes from frame_payload to NewsFrameReader::open, then
// message by message through next(), and to_news_item turns a news message into an item. A frame
// that is not JSON fails as a whole, while a message that does not fit its record is skipped,
// counted and logged when the reader is destroyed. The reader works on a view of the frame, so the
// frame's bytes must outlive it.
ProviderError alpaca_error(ProviderErrorKind kind) { return ProviderError{true, ProviderId::Alpaca, kind}; }

// RFC 3339 written back in UTC with "+00:00"; none when it does not read.
std::optional<std::string> utc_text(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto t = timetext::parse_rfc3339(text::trim(*raw));
  if (!t) return std::nullopt;
  // Only the notation changes, not the instant: a time written as 09:30 at -04:00 comes back as
  // 13:30 at +00:00.
  return timetext::format_rfc3339(*t, timetext::Offset::PlusZero);
}

// Folds empty text into "absent". Without trimming, a text of blanks alone still counts as present
// and keeps its blanks.
std::optional<std::string> present(const std::optional<std::string>& raw, bool trimmed) {
  if (!raw) return std::nullopt;
  std::string v = trimmed ? std::string(text::trim(*raw)) : *raw;
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

// The base is joined as given, so it must not end in "/". The secret is copied into a buffer held
// by shared_ptr, so the caller's text need not outlive the call.
NewsStreamClient::NewsStreamClient(std::string_view key, std::string_view secret_text, std::string_view stream_base_url)
    : key_id(key),
      secret(std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(secret_text))),
      url(std::string(stream_base_url) + "/v1beta1/news") {}

// The type_identity argument carries no data; it only selects the table for a record type. The
// table is built on the first call and then shared, so the returned reference stays valid.
const json::Record<NewsMessage>& json_record(std::type_identity<NewsMessage>) {
  using json::field;
  static const json::Record<NewsMessage> record{"NewsMessage", {
      field<&NewsMessage::type>("T"),
      field<&NewsMessage::msg>("msg"),
      field<&NewsMessage::code>("code"),
      field<&NewsMessage::id>("id"),
      field<&NewsMessage::headline>("headline"),
      field<&NewsMessage::summary>("summary"),
      field<&NewsMessage::author>("author"),
      field<&NewsMessage::created_at>("created_at"),
      field<&NewsMessage::updated_at>("updated_at"),
      field<&NewsMessage::url>("url"),
      field<&NewsMessage::content>("content"),
      field<&NewsMessage::symbols>("symbols"),
      field<&NewsMessage::source>("source"),
  }};
  return record;
}

const json::Record<AlpacaNewsRow>& json_record(std::type_identity<AlpacaNewsRow>) {
  using json::defaulted;
  using json::field;
  static const json::Record<AlpacaNewsRow> record{"AlpacaNewsRow", {
      field<&AlpacaNewsRow::headline>("headline", defaulted),
      field<&AlpacaNewsRow::summary>("summary", defaulted),
      field<&AlpacaNewsRow::source>("source", defaulted),
      field<&AlpacaNewsRow::url>("url", defaulted),
      field<&AlpacaNewsRow::created_at>("created_at", defaulted),
      field<&AlpacaNewsRow::updated_at>("updated_at", defaulted),
      field<&AlpacaNewsRow::symbols>("symbols", defaulted),
  }};
  return record;
}

const json::Record<AlpacaNewsResponse>& json_record(std::type_identity<AlpacaNewsResponse>) {
  static const json::Record<AlpacaNewsResponse> record{
      "AlpacaNewsResponse", {json::field<&AlpacaNewsResponse::news>("news", json::defaulted)}};
  return record;
}

namespace news {

// Reads the body twice: once into the record, then as a plain tree to check its shape. A failure
// of the first read is returned as it stands.
std::expected<AlpacaNewsResponse, json::Error> read_news_response(std::string_view body) {
  auto read = json::read_text<AlpacaNewsResponse>(body);
  if (!read) return read;
  // The record reader also takes a record written as an array; this answer is objects only.
  auto tree = json::parse(body);
  bool objects = tree && tree->is_object();
  // One row that is not an object refuses the whole answer: {"news":[{},[]]} fails on its second
  // row. An empty list passes, and so does an object without "news" once the record reader has
  // accepted it.
  if (objects) {
    if (const auto* news = tree->find("news"); news != nullptr && news->is_array()) {
      for (const auto& row : news->as_array()) objects = objects && row.is_object();
    }
  }
  if (!objects) return std::unexpected(json::Error{"the answer is not an object of news objects"});
  return read;
}

// Reduces any receive failure to a retryable Unavailable and drops its detail, so a caller that
// treats refused messages differently must look at the error first, as await_stage does.
ProviderResult<std::string> frame_payload(ws::Result<ws::Message> received) {
  if (!received) return std::unexpected(alpaca_error(ProviderErrorKind::Unavailable));
  return std::move(received->data);
}

ProviderResult<NewsFrameReader> NewsFrameReader::open(std::string_view bytes) {
  // Checked whole first, as a parse would be: a frame that is not JSON delivers nothing.
  json::Tokenizer check(bytes);
  for (;;) {
    auto token = check.next();
    if (!token) return std::unexpected(alpaca_error(ProviderErrorKind::MalformedResponse));
    if (*token == json::Token::end) break;
  }
  // The first tokenizer has run to the end, so a fresh one looks at the first character that is
  // not a space: "[" means a list of messages, anything else a single one.
  json::Tokenizer top(bytes);
  return NewsFrameReader(bytes, top.peek_nonspace() == '[');
}

NewsFrameReader::NewsFrameReader(std::string_view bytes, bool array) : bytes_(bytes), array_(array) {
  // open() found only spaces before the bracket, so the first "[" is the frame's own. With two
  // leading spaces it sits at 2 and reading starts at 3.
  if (array_) offset_ = bytes_.find('[') + 1;
}

// Takes over the position and the skip count. The source is left with a count of zero and marked
// done, so its destructor logs nothing and its next() yields nothing.
NewsFrameReader::NewsFrameReader(NewsFrameReader&& other) noexcept
    : bytes_(other.bytes_),
      offset_(other.offset_),
      array_(other.array_),
      first_(other.first_),
      done_(other.done_),
      skipped_(std::exchange(other.skipped_, 0)),
      first_failure_(std::move(other.first_failure_)) {
  other.done_ = true;
}

// Writes one warning for the reader's whole life, with the number of skipped messages and the
// first one's error, rather than a line for each.
NewsFrameReader::~NewsFrameReader() {
  if (skipped_ == 0) return;
  log::warn("kova.news", "alpaca_news_message_skipped", {{"count", skipped_}, {"detail", first_failure_}});
}

// Returns the next message that fits the record, passing over those that do not; none means the
// frame is used up, and later calls return none too.
std::optional<NewsMessage> NewsFrameReader::next() {
  while (!done_) {
    std::string_view element = bytes_;
    if (array_) {
      // The frame was checked whole, so each step and skip here succeeds.
      auto tok = json::Tokenizer::fragment(bytes_, offset_, std::numeric_limits<int>::max());
      auto c = tok.array_step(first_);
      if (!c || *c == ']') {
        done_ = true;
        break;
      }
      first_ = false;
      const std::size_t start = tok.offset();
      if (!tok.skip_value()) {
        done_ = true;
        break;
      }
      // The position moves past the element before it is read as a message, so one that fails is
      // not met again.
      offset_ = tok.offset();
      element = bytes_.substr(start, offset_ - start);
    } else {
      // A lone message is marked done before it is read; otherwise a failure would loop on the
      // same bytes forever.
      done_ = true;
    }
    auto message = json::read_text<NewsMessage>(element);
    if (message) return std::move(*message);
    // The old count is compared, so only the first failure's text is kept while every failure is
    // counted.
    if (skipped_++ == 0) first_failure_ = message.error().text();
  }
  return std::nullopt;
}

// Fails only when open() does. A valid frame whose messages were all skipped gives an empty list,
// not an error.
ProviderResult<std::vector<NewsMessage>> decode_news_frame(std::string_view bytes) {
  auto reader = NewsFrameReader::open(bytes);
  if (!reader) return std::unexpected(reader.error());
  std::vector<NewsMessage> messages;
  while (auto message = reader->next()) messages.push_back(std::move(*message));
  return messages;
}

// Only type "n" with a headline that is not blank becomes an item; control messages such as
// "success" give none.
std::optional<AlpacaNewsItem> to_news_item(const NewsMessage& message) {
  if (message.type != "n" || !message.headline) return std::nullopt;
  AlpacaNewsItem item;
  item.headline = std::string(text::trim(*message.headline));
  if (item.headline.empty()) return std::nullopt;
  item.source = message.source && !message.source->empty() ? *message.source : std::string("Alpaca");
  if (message.symbols) {
    for (const auto& s : *message.symbols) {
      // Order and repeats are kept: " aapl", "" and "AAPL" give AAPL twice.
      std::string symbol = text::to_ascii_upper(text::trim(s));
      if (!symbol.empty()) item.symbols.push_back(std::move(symbol));
    }
  }
  // An unreadable created_at falls back to updated_at just as a missing one does; when neither
  // reads, the text is empty.
  item.published_at = utc_text(message.created_at).value_or(utc_text(message.updated_at).value_or(std::string()));
  item.summary = present(message.summary, true);
  // Content keeps its outer whitespace, unlike the summary.
  item.content = present(message.content, false);
  item.url = domain::web_address_or_null(present(message.url, false));
  return item;
}

}  // namespace news

}  // namespace kova::provider::alpaca
