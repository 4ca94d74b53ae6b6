// The community library client: request building, answer classification and the reads.
#include "kova/provider/research/rest.hpp"

#include <fmt/format.h>

#include <charconv>

#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"

namespace kova::provider::research {

namespace {

// Talks to the hosted community library over HTTP and turns each outcome into a value or a
// CommunityErrorKind. An operation builds its request with request(), adds a query or body, and
// hands it to exchange(), or to open_exchange() and next_piece() when the answer is read in
// pieces. These helpers return a Failure marked with the stage reached; failed(), written() and
// body_failure() then choose the kind, which is where reads, writes and downloads differ. Paged
// reads depend on the sort order in the query matching the order that add_cursor_filter() assumes.
constexpr std::string_view kTarget = "kova_provider_research::rest";
// These are the columns ReportRow is read from. A required key that is not selected here makes
// read_hosted_rows fail the whole answer, so a new required field needs its column added. The
// report's text is left out and fetched by body_rows().
constexpr std::string_view kReportColumns =
    "id,status,title,author_name,author_org,author_profile,kind,sectors,published_at,uploaded_at,updated_at,summary,"
    "pages,bytes,sha256,version,object_path";

void warn(const std::string& line) { log::write_line(log::Level::Warn, kTarget, line); }

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A value inside a PostgREST filter, double-quoted so that commas and parentheses stay in it.
std::string filter_value(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash is escaped as well as the quote; otherwise a text ending in a backslash would
    // swallow the closing quote. For example, a"b becomes "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Strictly after the cursor: with an id part, rows sharing the cursor's time but ordered after
// its id are still to come (a page may end inside a run of equal times).
void add_cursor_filter(std::vector<std::pair<std::string, std::string>>& query, std::string_view time_column,
                       std::string_view id_column, const std::optional<SyncCursor>& cursor) {
  // Without a cursor no filter is added and the read starts from the oldest row.
  if (!cursor) return;
  if (!cursor->id) {
    // Here the time is the whole value of its own parameter. Inside the "or" list below, commas
    // and parentheses separate conditions, so the values there are quoted.
    query.emplace_back(std::string(time_column), "gt." + cursor->at);
    return;
  }
  const std::string at = filter_value(cursor->at);
  // With a cursor of time T1 and id "b", the row (T1, "a") is left out, while (T1, "c") and (T2,
  // "a") are returned. This loses nothing only while rows are sorted by time and then by id, both
  // ascending.
  query.emplace_back("or", fmt::format("({0}.gt.{1},and({0}.eq.{1},{2}.gt.{3}))", time_column, at, id_column,
                                       filter_value(*cursor->id)));
}

// How far an exchange got. The stage matters more than the error text: a write counts a Body
// failure as success, while a read counts it as an error.
enum class Stage : std::uint8_t { NotSent, Status, Body };
struct Failure {
  Stage stage;
  // For Status this is the HTTP status received. For Body it is 413 when a size limit was passed
  // and 0 for another break; for NotSent it stays 0.
  int status = 0;
  // The error's text for the log; empty for Status, where the number is logged instead.
  std::string detail;
  // NotSent: a redirect to another address was refused; Status: the answer is a redirect that
  // was not followed (a 300, 305 or 399 with a Location).
  bool redirected = false;
};

}  // namespace

std::string_view community_error_message(CommunityErrorKind kind) noexcept {
  switch (kind) {
    case CommunityErrorKind::Unreachable:
      return "The community could not be reached.";
    case CommunityErrorKind::SignedOut:
      return "Sign in to the community to do that.";
    case CommunityErrorKind::Refused:
      return "The community refused that.";
    case CommunityErrorKind::Redirected:
      return "The community answered with a redirect to another address.";
    case CommunityErrorKind::Unexpected:
      // Leaves the switch for the shared last sentence, so a value outside the enumerators gets a
      // sentence too.
      break;
  }
  return "The community answered with something unexpected.";
}

CommunityErrorKind kind_for_status(int status) noexcept {
  switch (status) {
    case 401:
    case 403:
      return CommunityErrorKind::SignedOut;
    case 400:
    case 404:
    case 409:
    case 413:
    case 422:
      return CommunityErrorKind::Refused;
    // Statuses not listed above, such as 429 or 500, are treated as the service being out of reach
    // and not as a refusal of this request.
    default:
      return CommunityErrorKind::Unreachable;
  }
}

std::string encode_cursor(const SyncCursor& cursor) {
  if (!cursor.id) return cursor.at;
  // An id that is present but empty still writes the separator, so decoding tells it apart from a
  // cursor without an id.
  return cursor.at + '\x1f' + *cursor.id;
}

SyncCursor decode_cursor(std::string_view text) {
  // The first separator splits the text. The time must therefore not contain U+001F, while an id
  // that does is still read back whole.
  const auto split = text.find('\x1f');
  if (split == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, split)), std::string(text.substr(split + 1))};
}

ResearchPublisher::ResearchPublisher(http::Client client, PublisherOptions options)
    : client_(std::move(client)), options_(std::move(options)) {}

http::Request ResearchPublisher::request(http::Method method, std::string path, const std::string& token) const {
  http::Request r;
  r.method = method;
  // The base address has no trailing slash, so each path passed in starts with one.
  r.url = options_.base_url + path;
  r.secret_headers.add("apikey", options_.anon_key);
  r.secret_headers.add("Authorization", "Bearer " + token);
  // The limit for ordinary calls; upload() and open_download() replace it with the longer
  // file_limit afterwards.
  r.timeout = options_.rest_limit;
  return r;
}

namespace {

// Sends and waits for a 2xx answer's status and headers; `cap` bounds its body (an announced
// length past it fails at the Body stage with status 413 as its marker, before the body is read).
async::Task<std::expected<http::BodyStream, Failure>> open_exchange(const http::Client& client, http::Request request,
                                                                    std::optional<std::uint64_t> cap) {
  // Nothing ever cancels this token, so the call ends with an answer, an error or the request's
  // timeout.
  async::CancellationToken never;
  auto streamed = co_await client.send_streamed(std::move(request), never);
  if (!streamed) {
    // The cap can strike before the status is handed over: that is still an answer too large.
    if (cap && streamed.error().kind == http::ErrorKind::TooLarge) {
      co_return std::unexpected(Failure{Stage::Body, 413, streamed.error().text()});
    }
    // Only a refused redirect to another origin is marked. A redirect refused for another reason
    // ends up as Unreachable in failed().
    const bool redirected = streamed.error().kind == http::ErrorKind::RedirectRefused && streamed.error().other_origin;
    co_return std::unexpected(Failure{Stage::NotSent, 0, streamed.error().text(), redirected});
  }
  const int status = streamed->status();
  // The body of such an answer is not read; callers sort these failures by status and by the
  // redirect mark.
  if (!is_2xx(status)) {
    co_return std::unexpected(Failure{Stage::Status, status, {}, http::is_redirect(status, streamed->headers())});
  }
  if (cap) {
    if (auto length = streamed->header("content-length")) {
      std::uint64_t announced = 0;
      const auto* end = length->data() + length->size();
      // The whole header value must parse as a number, otherwise it is ignored and the count in
      // next_piece() decides. The limit itself is allowed: with a cap of 100, an announced 100
      // goes on and 101 fails.
      if (std::from_chars(length->data(), end, announced).ptr == end && announced > *cap) {
        co_return std::unexpected(Failure{Stage::Body, 413, "announced length over the limit"});
      }
    }
  }
  co_return std::move(*streamed);
}

// The next piece of a body, none at its end; `received` counts the bytes so far. Past `cap` it
// fails at the Body stage with 413 as its marker.
async::Task<std::expected<std::optional<std::string>, Failure>> next_piece(http::BodyStream& stream,
                                                                           std::optional<std::uint64_t> cap,
                                                                           std::uint64_t& received) {
  async::CancellationToken never;
  auto chunk = co_await stream.next_chunk(never);
  if (!chunk) {
    // The client's own size limit gets the same 413 marker as the count below, so callers handle
    // one case of "too large".
    const int marker = chunk.error().kind == http::ErrorKind::TooLarge ? 413 : 0;
    co_return std::unexpected(Failure{Stage::Body, marker, chunk.error().text()});
  }
  if (*chunk) {
    received += (*chunk)->size();
    // The total is checked after the new piece is added, and a piece that crosses the cap is not
    // handed on. With a cap of 10, pieces of 6 and 4 bytes pass; 6 and 5 make 11 and fail.
    if (cap && received > *cap) co_return std::unexpected(Failure{Stage::Body, 413, "body over the limit"});
  }
  co_return std::move(*chunk);
}

// Sends and reads the whole 2xx body.
async::Task<std::expected<std::string, Failure>> exchange(const http::Client& client, http::Request request) {
  // No cap is given, so this function sets no size limit of its own, and a Body failure from here
  // always follows a 2xx status.
  auto streamed = co_await open_exchange(client, std::move(request), std::nullopt);
  if (!streamed) co_return std::unexpected(std::move(streamed.error()));
  std::string body;
  std::uint64_t received = 0;
  for (;;) {
    auto piece = co_await next_piece(*streamed, std::nullopt, received);
    // The result has two layers: the outer one holds an error, the inner one is empty at the
    // body's end. The error has to be looked at first, because reading the inner layer of a failed
    // result is not valid.
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    body += **piece;
  }
  co_return body;
}

}  // namespace

namespace {

// An object path inside the bucket: an empty one, one with "..", or one starting with "/" is
// refused; each segment is percent-encoded, the separators kept.
std::optional<std::string> checked_object_path(const std::string& object_path) {
  // The emptiness test comes first because front() must not be called on an empty string. ".." is
  // refused anywhere, even inside a name such as "a..b.pdf".
  if (object_path.empty() || object_path.find("..") != std::string::npos || object_path.front() == '/') {
    return std::nullopt;
  }
  std::string encoded;
  std::size_t from = 0;
  for (;;) {
    const auto slash = object_path.find('/', from);
    // For the last segment slash is npos, and substr cuts the huge count down to what is left. A
    // path ending in "/" also works: from then equals the size, which substr accepts and answers
    // with an empty segment.
    encoded += http::percent_encode(std::string_view(object_path).substr(from, slash - from));
    if (slash == std::string::npos) break;
    encoded += '/';
    from = slash + 1;
  }
  return encoded;
}


// A failed exchange as its kind. Logged: "<not_sent><transport error>" for a request that was not
// sent, "<status><status number>" for a status outside 2xx, and "<body><error>" for a 2xx body
// that did not arrive whole; an empty prefix logs nothing. Such a body is `body_kind`.
CommunityErrorKind failed(const Failure& f, std::string_view not_sent, std::string_view status, std::string_view body,
                          CommunityErrorKind body_kind = CommunityErrorKind::Unexpected) {
  // The body prefix and body_kind matter only for Stage::Body; the other stages pick their kind
  // from the redirect mark or the status.
  switch (f.stage) {
    case Stage::NotSent:
      if (!not_sent.empty()) warn(fmt::format("{}{}", not_sent, f.detail));
      return f.redirected ? CommunityErrorKind::Redirected : CommunityErrorKind::Unreachable;
    case Stage::Status:
      if (!status.empty()) warn(fmt::format("{}{}", status, f.status));
      // The redirect mark is tested first, since kind_for_status() would turn a 3xx into
      // Unreachable.
      return f.redirected ? CommunityErrorKind::Redirected : kind_for_status(f.status);
    case Stage::Body:
      break;
  }
  if (!body.empty()) warn(fmt::format("{}{}", body, f.detail));
  return body_kind;
}

// A write whose answer body is not read: 2xx is success however the body ends. A request that
// was not sent is not logged; another status logs "[research] <what> -> <status>".
CommunityResult<void> written(const std::expected<std::string, Failure>& sent, std::string_view what) {
  // A Body failure means the 2xx status had already arrived, so the service accepted the write.
  // Reporting an error would suggest repeating something already done.
  if (sent || sent.error().stage == Stage::Body) return {};
  return std::unexpected(failed(sent.error(), "", fmt::format("[research] {} -> ", what), ""));
}

}  // namespace

// Defined here and not in the header, so it can be used only by the members in this source file
// that instantiate it. Row selects the record that reads the answer, and the columns selected in
// the query must cover that record's required keys.
template <class Row>
async::Task<CommunityResult<std::vector<Row>>> ResearchPublisher::get_rows(
    const std::string& token, std::string_view table, std::vector<std::pair<std::string, std::string>> query) const {
  auto req = request(http::Method::Get, "/rest/v1/" + std::string(table), token);
  req.query = std::move(query);
  auto body = co_await exchange(client_, std::move(req));
  if (!body) {
    const std::string get = fmt::format("[research] GET {}", table);
    co_return std::unexpected(
        failed(body.error(), get + " failed to send: ", get + " -> ", get + " did not parse: "));
  }
  // One unreadable row fails the whole answer, so a caller does not get a page with silent gaps.
  auto rows = read_hosted_rows<Row>(*body);
  if (!rows) {
    warn(fmt::format("[research] GET {} did not parse: {}", table, rows.error()));
    co_return std::unexpected(CommunityErrorKind::Unexpected);
  }
  co_return std::move(*rows);
}

async::Task<CommunityResult<std::vector<WithdrawalRow>>> ResearchPublisher::withdrawals_since(
    const std::string& token, const std::optional<SyncCursor>& cursor) const {
  // The order names the same two columns, in the same sequence, as the cursor filter added below.
  // Changing one without the other would skip or repeat rows between pages.
  std::vector<std::pair<std::string, std::string>> query{
      {"select", "report_id,withdrawn_at"}, {"order", "withdrawn_at.asc,report_id.asc"}, {"limit", "1000"}};
  add_cursor_filter(query, "withdrawn_at", "report_id", cursor);
  co_return co_await get_rows<WithdrawalRow>(token, "research_withdrawals", std::move(query));
}

async::Task<CommunityResult<std::vector<ReportRow>>> ResearchPublisher::reports_since(
    const std::string& token, const std::optional<SyncCursor>& cursor, std::uint32_t limit) const {
  std::vector<std::pair<std::string, std::string>> query{
      {"select", std::string(kReportColumns)}, {"order", "updated_at.asc,id.asc"}, {"limit", std::to_string(limit)}};
  // Paging runs on the time of change, not of publication, so an old report whose updated_at moves
  // past the cursor is returned again.
  add_cursor_filter(query, "updated_at", "id", cursor);
  co_return co_await get_rows<ReportRow>(token, "research_reports", std::move(query));
}

async::Task<CommunityResult<std::vector<TickerRow>>> ResearchPublisher::tickers_for(
    const std::string& token, const std::vector<std::string>& report_ids) const {
  // Builds a plain comma-separated list, so "r1" and "r2" become in.(r1,r2). The ids are not
  // quoted and must not contain commas or parentheses.
  std::string ids;
  for (const auto& id : report_ids) {
    if (!ids.empty()) ids += ',';
    ids += id;
  }
  std::vector<std::pair<std::string, std::string>> query{
      {"select", "report_id,symbol,is_primary"}, {"report_id", "in.(" + ids + ")"}, {"limit", "5000"}};
  co_return co_await get_rows<TickerRow>(token, "research_report_tickers", std::move(query));
}

async::Task<CommunityResult<bool>> ResearchPublisher::is_curator(const std::string& token) const {
  auto req = request(http::Method::Get, "/rest/v1/research_curators", token);
  // The query names no user. The answer rests on which rows the service returns for this bearer
  // token.
  req.query = {{"select", "user_id"}};
  auto body = co_await exchange(client_, std::move(req));
  if (!body) {
    co_return std::unexpected(failed(body.error(), "[research] GET research_curators failed to send: ",
                                     "[research] GET research_curators -> ",
                                     "[research] GET research_curators did not parse: "));
  }
  // The rows' contents do not matter, only whether there are some, so they are read as plain JSON
  // values. A body that is not an array is an error and not a "no".
  auto rows = json::read_text<std::vector<json::Value>>(*body);
  if (!rows) {
    warn(fmt::format("[research] GET research_curators did not parse: {}", rows.error().text()));
    co_return std::unexpected(CommunityErrorKind::Unexpected);
  }
  co_return !rows->empty();
}

async::Task<CommunityResult<void>> ResearchPublisher::set_tickers(const std::string& token,
                                                                  const std::string& report_id,
                                                                  const std::vector<TickerPair>& tickers) const {
  // An empty list is a success that changes nothing; it does not remove tickers stored earlier,
  // which is the work of clear_tickers().
  if (tickers.empty()) co_return CommunityResult<void>{};
  std::string body;
  json::Writer w(body);
  // The pairs go out as one array in a single request, for example
  // [{"report_id":"r1","symbol":"AAPL","is_primary":true}].
  w.begin_array();
  for (const auto& t : tickers) {
    w.begin_object().key("report_id").string(report_id).key("symbol").string(t.symbol).key("is_primary").boolean(
        t.is_primary);
    w.end_object();
  }
  w.end_array();
  auto req = request(http::Method::Post, "/rest/v1/research_report_tickers", token);
  req.headers.emplace_back("content-type", "application/json");
  // Moved only after the array is closed, because the writer puts its output into this string.
  req.body = std::move(body);
  // A 2xx is success whatever its body holds or however it ends.
  auto sent = co_await exchange(client_, std::move(req));
  co_return written(sent, "set tickers");
}

async::Task<CommunityResult<std::vector<BodyRow>>> ResearchPublisher::body_rows(const std::string& token,
                                                                                const std::string& report_id) const {
  // An id that matches no row gives an empty list, not an error, so the caller has to tell "no
  // such report" from a failure.
  std::vector<std::pair<std::string, std::string>> query{
      {"select", "body_text,page_offsets"}, {"id", "eq." + report_id}, {"limit", "1"}};
  co_return co_await get_rows<BodyRow>(token, "research_reports", std::move(query));
}

async::Task<CommunityResult<std::vector<InsideHitRow>>> ResearchPublisher::search_inside(const std::string& token,
                                                                                        const std::string& query,
                                                                                        std::uint32_t limit) const {
  std::string body;
  json::Writer w(body);
  // The search text travels as a JSON string in the body, so it needs no filter_value() quoting.
  // The key names are the parameters of the hosted function and have to match it.
  w.begin_object().key("p_query").string(query).key("p_limit").integer(limit).end_object();
  auto req = request(http::Method::Post, "/rest/v1/rpc/research_search_inside", token);
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(body);
  auto answer = co_await exchange(client_, std::move(req));
  if (!answer) {
    co_return std::unexpected(failed(answer.error(), "[research] inside search failed: ", "[research] inside search -> ", ""));
  }
  auto rows = read_hosted_rows<InsideHitRow>(*answer);
  // Unlike in get_rows(), rows that cannot be read are not logged here; a body cut short is not
  // logged either.
  if (!rows) co_return std::unexpected(CommunityErrorKind::Unexpected);
  co_return std::move(*rows);
}

namespace {

// A download's body that did not arrive whole: past the limit it is refused, otherwise the
// transport failed. Nothing is logged.
CommunityErrorKind body_failure(const Failure& f) {
  return f.status == 413 ? CommunityErrorKind::Refused : CommunityErrorKind::Unreachable;
}

}  // namespace

async::Task<CommunityResult<std::optional<std::string>>> DocumentDownload::next() {
  // received_ is passed by reference, so the total carries over from one call to the next and the
  // limit holds for the whole document.
  auto piece = co_await next_piece(stream_, limit_, received_);
  if (!piece) co_return std::unexpected(body_failure(piece.error()));
  co_return std::move(*piece);
}

async::Task<CommunityResult<DocumentDownload>> ResearchPublisher::open_download(const std::string& token,
                                                                               const std::string& object_path) const {
  auto encoded = checked_object_path(object_path);
  if (!encoded) co_return std::unexpected(CommunityErrorKind::Refused);
  auto req = request(http::Method::Get, "/storage/v1/object/authenticated/research/" + *encoded, token);
  req.timeout = options_.file_limit;
  // The client's limit is one byte above the cap, so it does not cut a body of exactly the
  // permitted size. With 52,428,800 permitted, the client gets 52,428,801, and a body of that
  // length is caught by the count in next_piece().
  req.max_body_bytes = static_cast<std::size_t>(options_.max_document_bytes) + 1;
  auto opened = co_await open_exchange(client_, std::move(req), options_.max_document_bytes);
  if (!opened) {
    // body_failure() is evaluated for each failure, but failed() uses its result only at the Body
    // stage. A document over the limit is thus Refused and a broken transfer Unreachable.
    co_return std::unexpected(failed(opened.error(), "[research] download failed to send: ",
                                     fmt::format("[research] download {} -> ", object_path), "",
                                     body_failure(opened.error())));
  }
  // The stream moves into the download, which applies the same limit to the pieces still to come.
  co_return DocumentDownload(std::move(*opened), options_.max_document_bytes);
}

async::Task<CommunityResult<std::string>> ResearchPublisher::download(const std::string& token,
                                                                     const std::string& object_path) const {
  auto opened = co_await open_download(token, object_path);
  // Errors from here on are already kinds, and open_download() has done the logging, so they pass
  // through unchanged.
  if (!opened) co_return std::unexpected(opened.error());
  std::string body;
  for (;;) {
    auto piece = co_await opened->next();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) break;
    body += **piece;
  }
  co_return body;
}

async::Task<CommunityResult<void>> ResearchPublisher::upload(const std::string& token, const std::string& object_path,
                                                            std::string bytes) const {
  auto encoded = checked_object_path(object_path);
  if (!encoded) co_return std::unexpected(CommunityErrorKind::Refused);
  auto req = request(http::Method::Post, "/storage/v1/object/research/" + *encoded, token);
  req.headers.emplace_back("content-type", "application/pdf");
  // Lets a second upload to the same path replace the first, so publishing can be tried again
  // after a later step failed.
  req.headers.emplace_back("x-upsert", "true");
  req.body = std::move(bytes);
  req.timeout = options_.file_limit;
  auto sent = co_await exchange(client_, std::move(req));
  // The same rule as in written(): once a 2xx status is in, the upload counts as done. It is
  // spelled out here because a request that was not sent is logged too.
  if (!sent && sent.error().stage != Stage::Body) {
    co_return std::unexpected(failed(sent.error(), "[research] upload failed to send: ",
                                     fmt::format("[research] upload {} -> ", object_path), ""));
  }
  co_return CommunityResult<void>{};
}

async::Task<CommunityResult<ReportRow>> ResearchPublisher::insert_report(const std::string& token,
                                                                        std::string row_json) const {
  auto req = request(http::Method::Post, "/rest/v1/research_reports", token);
  req.headers.emplace_back("content-type", "application/json");
  // Asks PostgREST to answer with the stored row. Without it a successful insert has no body, and
  // the read below would fail.
  req.headers.emplace_back("Prefer", "return=representation");
  req.body = std::move(row_json);
  auto answer = co_await exchange(client_, std::move(req));
  // Here a broken body is an error, because the row is the result. The insert may already have
  // taken effect by then, so Unexpected does not prove that nothing was stored.
  if (!answer) {
    co_return std::unexpected(failed(answer.error(), "[research] publish failed to send: ", "[research] publish -> ", ""));
  }
  auto rows = read_hosted_rows<ReportRow>(*answer);
  if (!rows || rows->empty()) co_return std::unexpected(CommunityErrorKind::Unexpected);
  co_return std::move(rows->front());
}

async::Task<CommunityResult<void>> ResearchPublisher::patch_report(const std::string& token,
                                                                  const std::string& report_id, std::string row_json,
                                                                  std::string_view what) const {
  auto req = request(http::Method::Patch, "/rest/v1/research_reports", token);
  // The filter limits the change to one report; PostgREST applies a PATCH without a filter to the
  // whole table.
  req.query = {{"id", "eq." + report_id}};
  req.headers.emplace_back("content-type", "application/json");
  req.body = std::move(row_json);
  // The view is copied into the coroutine before the wait, so the log text no longer depends on
  // the caller's buffer when the answer arrives.
  const std::string named(what);
  auto sent = co_await exchange(client_, std::move(req));
  co_return written(sent, named);
}

async::Task<CommunityResult<void>> ResearchPublisher::clear_tickers(const std::string& token,
                                                                   const std::string& report_id) const {
  auto req = request(http::Method::Delete, "/rest/v1/research_report_tickers", token);
  // As with the patch, this filter keeps the delete to one report's rows. Replacing a report's
  // tickers takes this call first and set_tickers() second; they are separate requests, so the
  // second can fail after the first has succeeded.
  req.query = {{"report_id", "eq." + report_id}};
  auto sent = co_await exchange(client_, std::move(req));
  co_return written(sent, "clear tickers");
}

}  // namespace kova::provider::research
