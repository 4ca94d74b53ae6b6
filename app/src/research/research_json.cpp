// Writers of the research commands' answers.
#include "research/research_json.hpp"

#include "kova/json/writer.hpp"

namespace kova::app::research {

namespace r = storage::research;

namespace {

void write_optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text) w.string(*text);
  else w.null();
}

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
  w.key("cached").boolean(row.cached);
  w.end_object();
}

}  // namespace

std::string research_reports_to_json(const std::vector<r::ResearchReportRow>& rows) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("reports").begin_array();
  for (const auto& row : rows) write_report(w, row);
  w.end_array().end_object();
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

}  // namespace kova::app::research
