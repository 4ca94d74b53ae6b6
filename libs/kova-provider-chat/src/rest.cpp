// The five request operations of the chat's REST and storage interfaces.
#include "kova/provider/chat/rest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/atomic_file/replace_file.hpp"
#include "kova/json/read.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/text/utf8.hpp"
#include "wire_request.hpp"

namespace kova::provider::chat {

namespace {

// Carries the chat's table, procedure and file requests to the backend and turns the answers into
// rows, JSON values or a ChatError. get_rows, write_rows, post_rows_once and call_rpc each fill an
// Exchange and hand it to exchange, which builds the URL, sends, logs failures and returns the 2xx
// body for decoding. upload_object and download_object call send_wire themselves because they move
// raw bytes under their own limits. No state is kept between calls: the backend, the access token
// and the cancellation token come in through RestContext.
constexpr auto kRestLimit = std::chrono::seconds(10);
// An upload carries a whole file in its request and so gets twelve times the limit of the other
// calls.
constexpr auto kUploadLimit = std::chrono::seconds(120);

// The bytes that form encoding leaves alone. The ranges are written out so that the result does
// not depend on the locale.
bool kept_in_query(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

// Encodes byte by byte, so a multi-byte character becomes several escapes: "a b,é" gives
// "a+b%2C%C3%A9". The cast to unsigned char keeps bytes above 0x7F from turning into negative
// indexes into hex.
void append_form(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept_in_query(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    }
  }
}

// Tells whether an id holds a character that would end or split an item in an "in.(...)" list.
// next_char moves pos forward by one whole character, so white space outside ASCII is recognised
// too.
bool needs_quotes(std::string_view id) {
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t c = text::next_char(id, pos);
    if (c == ',' || c == '(' || c == ')' || c == '"' || c == '\\' || text::is_white_space(c)) return true;
  }
  return false;
}

// Invalid UTF-8 sequences become U+FFFD; valid text is returned as it is.
std::string lossy_utf8(std::string bytes) {
  bool valid = true;
  for (std::size_t pos = 0; pos < bytes.size() && valid;) {
    const std::size_t at = pos;
    // Both a broken sequence and a genuine U+FFFD in the text decode to U+FFFD. Comparing the
    // source bytes with EF BF BD tells them apart, so text that really contains the character is
    // still valid.
    if (text::next_char(bytes, pos) == U'\uFFFD' && std::string_view(bytes).substr(at, 3) != "\xEF\xBF\xBD") {
      valid = false;
    }
  }
  if (valid) return bytes;
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) text::append_utf8(out, text::next_char(bytes, pos));
  return out;
}

void warn_line(std::string line) {
  if (log::enabled(log::Level::Warn)) log::write_line(log::Level::Warn, rest_log_target, line);
}

std::string verb_of(http::Method method) { return std::string(http::method_text(method)); }

// A redirect refused on its way to another address, or one the client never follows (a 300, 305
// or 399, which comes back as the answer): both are named alike, and asking again leads there again.
ChatError named_redirect(const std::string& what) {
  warn_line("[chat] " + what + " was answered with a redirect to another address");
  return ChatError{ChatErrorKind::Redirected};
}

// Filled by position at its call sites, so the order of the members matters. path is only a view:
// the text behind it has to live until exchange has finished.
struct Exchange {
  http::Method method = http::Method::Get;
  std::string_view path;  // as logged: a table or "rpc/<name>"
  Query query;
  std::string body;
  bool prefer = false;
  // A request the backend had whole and never answered is Unconfirmed, not Unreachable.
  bool open_when_sent = false;
};

// Sends one REST request: the 2xx body as text, or the failure (logged).
async::Task<std::expected<std::string, ChatError>> exchange(const RestContext& ctx, Exchange ex) {
  const std::string verb = verb_of(ex.method);
  detail::WireCall call;
  call.method = ex.method;
  call.path_and_query = "/rest/v1/";
  call.path_and_query += ex.path;
  call.path_and_query += encode_query(ex.query);
  call.bearer = ctx.access_token;
  // A request without a body, such as a GET or a filtered DELETE, goes out without a content type.
  if (!ex.body.empty()) {
    call.body = std::move(ex.body);
    call.content_type = "application/json";
  }
  // Asks the backend to send back the rows it wrote. Without it a successful write may answer with
  // nothing, and the callers that need the new row would find none.
  if (ex.prefer) call.prefer = "return=representation";
  call.limit = kRestLimit;
  auto sent = co_await detail::send_wire(*ctx.backend, std::move(call), ctx.token);
  if (!sent) {
    // The specific causes are tested before the general ones. An oversized answer or a refused
    // redirect was an answer of a kind, so neither may end up as Unconfirmed or Unreachable.
    if (sent.error().too_large) {
      warn_line("[chat] " + verb + " " + std::string(ex.path) + " sent something unreadable: the answer is too large");
      co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
    }
    if (sent.error().redirected) {
      co_return std::unexpected(named_redirect(verb + " " + std::string(ex.path)));
    }
    // Only post_rows_once sets open_when_sent. For the other requests the same failure, sent but
    // unanswered, is reported as Unreachable.
    if (ex.open_when_sent && sent.error().sent) {
      warn_line("[chat] " + verb + " " + std::string(ex.path) + " went out and got no answer: " + sent.error().detail);
      co_return std::unexpected(ChatError{ChatErrorKind::Unconfirmed});
    }
    warn_line("[chat] " + verb + " " + std::string(ex.path) + " failed to send: " + sent.error().detail);
    co_return std::unexpected(ChatError{ChatErrorKind::Unreachable});
  }
  // Cleaned before anything reads it, so the log line, the error classification and the row
  // decoding all work on valid UTF-8.
  std::string body = lossy_utf8(std::move(sent->body));
  if (!sent->ok()) {
    if (sent->redirect()) co_return std::unexpected(named_redirect(verb + " " + std::string(ex.path)));
    const auto status = static_cast<std::uint16_t>(sent->status);
    // The level is tested here as well as in warn_line, to avoid building the snippet when nothing
    // will be logged.
    if (log::enabled(log::Level::Warn)) {
      warn_line("[chat] " + verb + " " + std::string(ex.path) + " -> " + std::to_string(status) + ": " +
                response_snippet(body));
    }
    co_return std::unexpected(classify_failed_response(status, body));
  }
  co_return body;
}

bool blank(std::string_view body) { return text::trim(body).empty(); }

// Joins a reader's text error to the ChatError scheme: the detail goes to the log and the caller
// gets only Unreadable.
template <class T>
std::expected<T, ChatError> decoded(std::expected<T, std::string> read, std::string_view verb, std::string_view path) {
  if (read) return std::move(*read);
  warn_line("[chat] " + std::string(verb) + " " + std::string(path) + " sent something unreadable: " + read.error());
  return std::unexpected(ChatError{ChatErrorKind::Unreadable});
}

std::expected<json::Value, std::string> parsed_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  return std::move(*v);
}

// Writes the bytes under a name no other fetch uses, syncs them and renames them into place.
bool store_download(const std::filesystem::path& destination, const std::string& bytes) {
  // For a destination "photo.png" the temporary names start with "photo." and end in ".partial".
  // Mode 0600 lets only the owning user read the file. Leftovers of earlier fetches are cleared
  // first, and a failure to clear them does not stop the new write.
  const kova::atomic_file::ReplaceOptions options{
      .mode = 0600, .prefix = destination.stem().string() + ".", .suffix = ".partial", .owner_marked = true};
  (void)kova::atomic_file::remove_leftover_temporaries(destination, options);
  return kova::atomic_file::replace_file(destination, bytes, options).has_value();
}

}  // namespace

std::string rest_url(std::string_view base_url, std::string_view path) {
  std::string out(base_url);
  out += "/rest/v1/";
  out += path;
  return out;
}

// Keeps the order of the pairs and allows a key twice. An empty query gives an empty string
// without "?"; select "id,name" with limit "1" gives "?select=id%2Cname&limit=1".
std::string encode_query(const Query& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    out.push_back(out.empty() ? '?' : '&');
    append_form(out, key);
    out.push_back('=');
    append_form(out, value);
  }
  return out;
}

// The ids "a" and "b,c" give in.(a,"b,c"), and an empty span gives "in.()". The result is not yet
// percent-encoded; encode_query does that when the filter is sent.
std::string in_list_filter(std::span<const std::string> ids) {
  std::string out = "in.(";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) out.push_back(',');
    first = false;
    if (!needs_quotes(id)) {
      out += id;
      continue;
    }
    out.push_back('"');
    for (char c : id) {
      // Inside quotes only the quote and the backslash need escaping: without this, a quote in an
      // id would end the item early.
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back(')');
  return out;
}

// The socket scheme follows the endpoint's: ws for an http base, wss otherwise. The key travels in
// the query, so the returned text should be kept out of logs.
std::string realtime_socket_url(const ChatEndpoint& endpoint) {
  std::string_view base = endpoint.base_url;
  std::string out = "wss://";
  if (base.starts_with("http://")) {
    out = "ws://";
    base.remove_prefix(7);
  }
  while (base.starts_with("https://")) base.remove_prefix(8);
  out += base;
  out += "/realtime/v1/websocket?apikey=";
  out += endpoint.anon_key;
  out += "&vsn=1.0.0";
  return out;
}

// Makes an answer fit one log line. The limit counts characters, not bytes, so no character is cut
// in half: 400 characters pass unchanged, while 401 become the first 400 plus an ellipsis.
std::string response_snippet(std::string_view body) {
  std::string line(body);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (text::char_count(line) <= 400) return line;
  std::string out = text::take_chars(line, 400);
  out += "\u2026";
  return out;
}

// Refuses an empty path, a leading slash and ".." anywhere, even inside a name such as "a..b".
// Each segment is encoded on its own, so the slashes between them survive as separators.
std::optional<std::string> storage_path(std::string_view object_path) {
  if (object_path.empty() || object_path.starts_with('/') || object_path.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t start = 0;;) {
    const auto slash = object_path.find('/', start);
    const auto segment = object_path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Catches "a//b" and also a trailing slash: for "a/" start becomes 2, the length of the path,
    // where substr gives an empty view and does not throw.
    if (segment.empty()) return std::nullopt;
    out += http::percent_encode(segment);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

// Unlike the writing requests, a blank 2xx body is not taken for an empty list here; it goes to
// read_rows like any other text.
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> get_rows(const RestContext& ctx, std::string_view path,
                                                                 Query query) {
  Exchange ex{http::Method::Get, path, std::move(query), {}, false};
  auto body = co_await exchange(ctx, std::move(ex));
  if (!body) co_return std::unexpected(body.error());
  co_return decoded(read_rows<Row>(*body), "GET", path);
}

// A blank answer becomes an empty vector, not an error, so a caller that needs a row has to test
// for that itself. The body is optional because a DELETE selects its rows by the query alone.
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> write_rows(const RestContext& ctx, http::Method method,
                                                                   std::string_view path, Query query,
                                                                   std::optional<json::Value> body) {
  Exchange ex{method, path, std::move(query), {}, true};
  if (body) ex.body = json::to_string(*body);
  auto answer = co_await exchange(ctx, std::move(ex));
  if (!answer) co_return std::unexpected(answer.error());
  if (blank(*answer)) co_return std::vector<Row>{};
  co_return decoded(read_rows<Row>(*answer), verb_of(method), path);
}

// Differs from write_rows in setting open_when_sent: a lost answer comes back as Unconfirmed,
// which warns the caller that posting again could create a second row.
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> post_rows_once(const RestContext& ctx, std::string_view path,
                                                                       json::Value body) {
  Exchange ex{http::Method::Post, path, {}, json::to_string(body), true, true};
  auto answer = co_await exchange(ctx, std::move(ex));
  if (!answer) co_return std::unexpected(answer.error());
  if (blank(*answer)) co_return std::vector<Row>{};
  co_return decoded(read_rows<Row>(*answer), "POST", path);
}

// The template's body is in this source file, so other files can link only to the row types
// instantiated here.
template async::Task<std::expected<std::vector<MessageRow>, ChatError>> post_rows_once<MessageRow>(
    const RestContext&, std::string_view, json::Value);

async::Task<std::expected<json::Value, ChatError>> call_rpc(const RestContext& ctx, std::string_view name,
                                                           json::Value body) {
  // Kept as a named local because Exchange stores just a view of it, which must stay valid across
  // the co_await.
  const std::string path = "rpc/" + std::string(name);
  Exchange ex{http::Method::Post, path, {}, json::to_string(body), false};
  auto answer = co_await exchange(ctx, std::move(ex));
  if (!answer) co_return std::unexpected(answer.error());
  // A procedure that returns nothing yields a default json::Value, so a caller expecting a result
  // has to check its type.
  if (blank(*answer)) co_return json::Value();
  co_return decoded(parsed_value(*answer), "POST", path);
}

async::Task<std::expected<void, ChatError>> upload_object(const RestContext& ctx, std::string_view bucket,
                                                          std::string_view object_path, std::string_view content_type,
                                                          std::string bytes) {
  auto path = storage_path(object_path);
  // A path that storage_path rejects ends here, before anything is sent.
  if (!path) co_return std::unexpected(ChatError{ChatErrorKind::Refused});
  detail::WireCall call;
  call.method = http::Method::Post;
  call.path_and_query = "/storage/v1/object/" + std::string(bucket) + "/" + *path;
  call.bearer = ctx.access_token;
  call.body = std::move(bytes);
  call.content_type = std::string(content_type);
  call.limit = kUploadLimit;
  call.body_cap = 1u << 20;  // an upload's answer is a short record
  auto sent = co_await detail::send_wire(*ctx.backend, std::move(call), ctx.token);
  if (!sent) {
    if (sent.error().redirected) {
      co_return std::unexpected(named_redirect("upload to " + std::string(bucket)));
    }
    warn_line("[chat] upload to " + std::string(bucket) + "/" + std::string(object_path) +
              " failed to send: " + sent.error().detail);
    co_return std::unexpected(ChatError{ChatErrorKind::Unreachable});
  }
  if (sent->ok()) co_return std::expected<void, ChatError>{};
  if (sent->redirect()) co_return std::unexpected(named_redirect("upload to " + std::string(bucket)));
  const std::string body = lossy_utf8(std::move(sent->body));
  const auto status = static_cast<std::uint16_t>(sent->status);
  warn_line("[chat] upload to " + std::string(bucket) + " -> " + std::to_string(status) + ": " + response_snippet(body));
  co_return std::unexpected(classify_failed_response(status, body));
}

async::Task<std::expected<void, ChatError>> download_object(const RestContext& ctx, std::string_view bucket,
                                                            std::string_view object_path, std::size_t limit,
                                                            std::filesystem::path destination) {
  auto path = storage_path(object_path);
  if (!path) co_return std::unexpected(ChatError{ChatErrorKind::Refused});
  detail::WireCall call;
  call.method = http::Method::Get;
  call.path_and_query = "/storage/v1/object/authenticated/" + std::string(bucket) + "/" + *path;
  call.bearer = ctx.access_token;
  call.limit = kRestLimit;
  // The caller's limit is enforced while receiving; going over it comes back as too_large and is
  // reported as MessageTooLong.
  call.body_cap = limit;
  auto sent = co_await detail::send_wire(*ctx.backend, std::move(call), ctx.token);
  if (!sent) {
    if (sent.error().too_large) co_return std::unexpected(ChatError{ChatErrorKind::MessageTooLong});
    if (sent.error().redirected) {
      co_return std::unexpected(named_redirect("download from " + std::string(bucket)));
    }
    warn_line("[chat] download of " + std::string(bucket) + "/" + std::string(object_path) +
              " failed to send: " + sent.error().detail);
    co_return std::unexpected(ChatError{ChatErrorKind::Unreachable});
  }
  if (sent->redirect()) co_return std::unexpected(named_redirect("download from " + std::string(bucket)));
  // The kind is decided from the status alone, with an empty text in place of the body.
  if (!sent->ok()) co_return std::unexpected(classify_failed_response(static_cast<std::uint16_t>(sent->status), ""));
  // Shared ownership lets the blocking job keep the bytes and the path alive by itself, and makes
  // the lambda cheap to copy.
  auto bytes = std::make_shared<std::string>(std::move(sent->body));
  auto target = std::make_shared<std::filesystem::path>(std::move(destination));
  // Named: GCC 12 destroys a capturing lambda passed into a co_await twice.
  auto store = [bytes, target] { return store_download(*target, *bytes); };
  // Writing and syncing a file can take long, so it runs away from the coroutine's own thread. A
  // false result means the file was not stored, which the caller sees as Unreadable.
  const bool stored = co_await async::run_blocking(std::move(store));
  if (!stored) co_return std::unexpected(ChatError{ChatErrorKind::Unreadable});
  co_return std::expected<void, ChatError>{};
}

// Instantiates both row requests for one type. The template bodies are not in the header, so a new
// row type needs its own line below or its callers will not link.
#define KOVA_CHAT_ROW_REQUESTS(Row)                                                                              \
  template async::Task<std::expected<std::vector<Row>, ChatError>> get_rows<Row>(const RestContext&,             \
                                                                                 std::string_view, Query);       \
  template async::Task<std::expected<std::vector<Row>, ChatError>> write_rows<Row>(                              \
      const RestContext&, http::Method, std::string_view, Query, std::optional<json::Value>);

// Plain json::Value rows serve the writes whose returned rows nobody looks at, such as blocking a
// user.
KOVA_CHAT_ROW_REQUESTS(json::Value)
KOVA_CHAT_ROW_REQUESTS(ConversationRow)
KOVA_CHAT_ROW_REQUESTS(DmRow)
KOVA_CHAT_ROW_REQUESTS(MembershipRow)
KOVA_CHAT_ROW_REQUESTS(GroupRow)
KOVA_CHAT_ROW_REQUESTS(GroupMemberRow)
KOVA_CHAT_ROW_REQUESTS(BlockRow)
KOVA_CHAT_ROW_REQUESTS(MessageRow)
KOVA_CHAT_ROW_REQUESTS(ReactionRow)
KOVA_CHAT_ROW_REQUESTS(ProfileRow)
KOVA_CHAT_ROW_REQUESTS(OwnProfileRow)

#undef KOVA_CHAT_ROW_REQUESTS

}  // namespace kova::provider::chat
