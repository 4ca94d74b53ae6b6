// Alpaca's news stream: the client's settings, the payload of a received message, the JSON
// frames and their messages, and a news message as an item of the news feed.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/ws/client.hpp"

namespace kova::provider::alpaca {

// What a news stream connection needs. The secret lives in zeroing memory and is never printed.
struct NewsStreamClient {
  std::string key_id;
  std::shared_ptr<const secret_store::SecretBytes> secret;
  std::string url;  // the stream base + "/v1beta1/news"

  // `stream_base_url` is the endpoint's scheme and host ("wss://host"), without a trailing "/".
  NewsStreamClient(std::string_view key_id, std::string_view secret, std::string_view stream_base_url);
};

// One message of the news stream; null values read as absent.
struct NewsMessage {
  std::string type;  // "T": "n" news, "success", "error", "subscription", ...
  std::optional<std::string> msg;
  std::optional<std::int64_t> code;
  std::optional<std::int64_t> id;
  std::optional<std::string> headline;
  std::optional<std::string> summary;
  std::optional<std::string> author;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::optional<std::string> url;
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> symbols;
  std::optional<std::string> source;

  bool operator==(const NewsMessage&) const = default;
};
const json::Record<NewsMessage>& json_record(std::type_identity<NewsMessage>);

// A news message as the feed takes it.
struct AlpacaNewsItem {
  std::string headline;
  std::string source;
  std::vector<std::string> symbols;
  std::string published_at;  // "+00:00" form, or empty
  std::optional<std::string> summary;
  std::optional<std::string> content;  // the article text the message carried
  std::optional<std::string> url;

  bool operator==(const AlpacaNewsItem&) const = default;
};

// One story of the news REST answer ("/v1beta1/news"). Every key may be missing (empty text or
// list); null, a value of another type or a repeated key fail the whole answer.
struct AlpacaNewsRow {
  std::string headline;
  std::string summary;
  std::string source;
  std::string url;
  std::string created_at;  // as Alpaca sends it
  std::string updated_at;
  std::vector<std::string> symbols;

  bool operator==(const AlpacaNewsRow&) const = default;
};
const json::Record<AlpacaNewsRow>& json_record(std::type_identity<AlpacaNewsRow>);

struct AlpacaNewsResponse {
  std::vector<AlpacaNewsRow> news;

  bool operator==(const AlpacaNewsResponse&) const = default;
};
const json::Record<AlpacaNewsResponse>& json_record(std::type_identity<AlpacaNewsResponse>);

namespace news {

// The bytes of a received text or binary message; a close or a read failure is Unavailable.
ProviderResult<std::string> frame_payload(ws::Result<ws::Message> received);

// The largest message the stream takes: a story with its article text, many times over.
inline constexpr std::size_t kStreamMessageLimit = 4u * 1024 * 1024;

// One frame's messages read one at a time from its text, so that reading a frame holds its bytes
// and one message, never a tree of it. The elements that do not read are skipped and named once
// for the frame, when the reader lets go of it: "event=alpaca_news_message_skipped count=
// detail=" (the first one's failure).
class NewsFrameReader {
 public:
  // Bytes that are not one JSON text are MalformedResponse, before any message is read.
  static ProviderResult<NewsFrameReader> open(std::string_view bytes);
  NewsFrameReader(NewsFrameReader&& other) noexcept;
  NewsFrameReader& operator=(NewsFrameReader&&) = delete;
  ~NewsFrameReader();

  // The next message that reads, in frame order (each element of an array, any other value as
  // one message); none once the frame is done.
  std::optional<NewsMessage> next();
  std::size_t skipped() const { return skipped_; }

 private:
  NewsFrameReader(std::string_view bytes, bool array);

  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool array_ = false;
  bool first_ = true;
  bool done_ = false;
  std::size_t skipped_ = 0;
  std::string first_failure_;
};

// The whole frame's messages at once, read by NewsFrameReader (one warning for what it skipped).
ProviderResult<std::vector<NewsMessage>> decode_news_frame(std::string_view bytes);

// The REST answer: one JSON object and nothing after it; other keys than "news" are passed over.
std::expected<AlpacaNewsResponse, json::Error> read_news_response(std::string_view body);

// A "n" message with a headline as an item; none otherwise.
std::optional<AlpacaNewsItem> to_news_item(const NewsMessage& message);

// The subscription to every story.
inline constexpr std::string_view kSubscribeAllFrame = R"({"action":"subscribe","news":["*"]})";
// {"action":"auth","key":...,"secret":...} in compact JSON, built in one allocation; send it with
// ws::Connection::send_secret_text, which zeroes it.
std::string auth_frame(const NewsStreamClient& client);

// Reads until a "success" message whose "msg" is `stage` ("connected", "authenticated"), at most
// 12 s in all from the call. An "error" message gives the kind of its code (after
// "event=alpaca_news_handshake_error stage= code="); a close, the end of the connection, a read
// error or the deadline give Unavailable; bytes that are not JSON MalformedResponse. Other
// messages, pings included, are passed over.
async::Task<ProviderResult<void>> handshake(const ws::Connection& socket, std::string_view stage);

}  // namespace news

}  // namespace kova::provider::alpaca
