// Writers of the research commands' answers.
#include "research/research_json.hpp"

#include "kova/json/writer.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::research {

namespace r = storage::research;

namespace {

// Turns the research commands' results into JSON text, each public function filling its own string
// through one json::Writer. Small helpers write the parts that recur, such as a report row, a list
// of reports, or an optional text that becomes null when absent. The command answers use camelCase
// keys, while the two serialize functions build rows with snake_case keys. Calls on the writer
// must follow the nesting of the document: a key, then its value, and a matching end for each
// begin.
void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

// Writes one complete object, so it can stand as an element of an open array. The set of keys is
// the same for every row: a missing authorOrg or remoteId shows as null, and an empty list as [].
void write_report(json::Writer& w, const r::ResearchReportRow& row) {
  w.begin_object();
  w.key("id").string(row.id);
  w.key("title").string(row.title);
  w.key("authorName").string(row.author_name);
  w.key("authorOrg");
  write_optional_text(w, row.author_org);
  w.key("kind").string(r::kind_word(row.kind));
  w.key("sectors").begin_array();
  for (const auto& sector : row.sectors) w.string(sector);
  w.end_array();
  w.key("publishedAt").string(row.published_at);
  w.key("addedAt").string(row.added_at);
  w.key("summary").string(row.summary);
  w.key("pages").integer(row.pages);
  w.key("bytes").integer(row.bytes);
  w.key("sha256").string(row.sha256);
  w.key("tickers").begin_array();
  for (const auto& ticker : row.tickers) {
    w.begin_object().key("symbol").string(ticker.symbol).key("isPrimary").boolean(ticker.is_primary).end_object();
  }
  w.end_array();
  w.key("status").string(r::status_word(row.status));
  w.key("remoteId");
  write_optional_text(w, row.remote_id);
  w.key("version").integer(row.version);
  // Passed on as the row carries it; rows that did not go through research_report_key_set have not
  // been compared with the folder.
  w.key("cached").boolean(row.cached);
  w.end_object();
}

// Writes the braces too, so it serves both as a full answer and as the value after a key. No rows
// give {"reports":[]}.
void write_reports(json::Writer& w, const std::vector<r::ResearchReportRow>& rows) {
  w.begin_object().key("reports").begin_array();
  for (const auto& row : rows) write_report(w, row);
  w.end_array().end_object();
}

void write_texts(json::Writer& w, const std::vector<std::string>& texts) {
  w.begin_array();
  for (const auto& t : texts) w.string(t);
  w.end_array();
}

}  // namespace

std::string research_reports_to_json(const std::vector<r::ResearchReportRow>& rows) {
  std::string out;
  json::Writer w(out);
  write_reports(w, rows);
  return out;
}

std::string research_ids_to_json(const std::vector<std::string>& ids) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("ids").begin_array();
  for (const auto& id : ids) w.string(id);
  w.end_array().end_object();
  return out;
}

std::string research_body_to_json(const r::ResearchBody& body) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("reportId").string(body.report_id).key("body").string(body.body).key("pageOffsets").begin_array();
  for (auto offset : body.page_offsets) w.integer(offset);
  w.end_array().end_object();
  return out;
}

std::string research_document_to_json(const ResearchDocument& document) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("path").string(document.path).key("pages").integer(document.pages);
  w.key("reading").begin_object();
  w.key("page").integer(document.reading.page).key("offset").number(document.reading.offset);
  w.key("pinned").boolean(document.reading.pinned).end_object();
  // Closes the outer object; the end_object before it closed only "reading".
  w.end_object();
  return out;
}

std::string research_inside_hits_to_json(const std::vector<InsideHit>& hits) {
  std::string out;
  json::Writer w(out);
  // The array itself is the answer, with no object around it, so no matches give [].
  w.begin_array();
  for (const auto& hit : hits) {
    w.begin_object().key("reportId").string(hit.report_id).key("page").integer(hit.page);
    w.key("excerpt").string(hit.excerpt).end_object();
  }
  w.end_array();
  return out;
}

std::string research_catalog_to_json(const CatalogAnswer& answer) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("catalog");
  // The value of "catalog" is an object of its own, so the rows are found under catalog.reports,
  // while "curator" and the keys after it stand beside "catalog".
  write_reports(w, answer.reports);
  w.key("curator").boolean(answer.curator);
  w.key("curatorUnknown");
  write_optional_text(w, answer.curator_unknown);
  w.key("syncedAt");
  write_optional_text(w, answer.synced_at);
  w.key("unreachable");
  write_optional_text(w, answer.unreachable);
  w.end_object();
  return out;
}

// The texts go out exactly as the stored report has them, without the trimming that
// serialize_research_update_row does. The status is fixed, whatever the report holds.
std::string serialize_research_publish_row(const r::StoredResearchReport& report, const std::string& object_path) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("status").string("published");
  w.key("title").string(report.title).key("author_name").string(report.author_name);
  w.key("author_org");
  write_optional_text(w, report.author_org);
  // The stored report already has its kind as text, so it is written directly, where the update
  // row goes through kind_word.
  w.key("kind").string(report.kind).key("sectors");
  write_texts(w, report.sectors);
  w.key("published_at").string(report.published_at).key("summary").string(report.summary);
  w.key("pages").integer(report.pages).key("bytes").integer(report.bytes);
  w.key("sha256").string(report.sha256).key("object_path").string(object_path);
  w.key("body_text").string(report.body).key("page_offsets").begin_array();
  for (auto offset : report.page_offsets) w.integer(offset);
  w.end_array().end_object();
  return out;
}

// Carries the describing fields only. The status, the object path and what is derived from the
// document (pages, bytes, sha256, body_text, page_offsets) are not in this row.
std::string serialize_research_update_row(const r::UpdateResearchInput& input) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("title").string(text::trim(input.title));
  w.key("author_name").string(text::trim(input.author_name)).key("author_org");
  // An absent and a blank organisation meet here: no value gives an empty view and "  " trims to
  // one, so both become null, while " Desk " becomes "Desk".
  const std::string_view org = input.author_org ? text::trim(*input.author_org) : std::string_view();
  if (org.empty()) w.null();
  else w.string(org);
  w.key("kind").string(r::kind_word(input.kind)).key("sectors");
  // Sectors and published_at go out as given, unlike the trimmed texts around them.
  write_texts(w, input.sectors);
  w.key("published_at").string(input.published_at).key("summary").string(text::trim(input.summary));
  w.end_object();
  return out;
}

}  // namespace kova::app::research
