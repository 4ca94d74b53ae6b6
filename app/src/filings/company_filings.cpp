// The filing-document loader: index page, documents, joined and cleaned page, outline, images.
#include "filings/company_filings.hpp"

#include <algorithm>
#include <utility>

#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/base64.hpp"
#include "kova/provider/html.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app {

namespace {

namespace edgar = provider::edgar;
namespace doc = provider::edgar::document;

// Added only when reading the index fails. An index that is simply absent leaves no note.
constexpr std::string_view kIndexNote = "the filing index could not be read, so any exhibits beside this document are not shown";

// Looks for the text anywhere in the address, so endings in both "-index.htm" and "-index.html"
// match.
bool index_page(std::string_view url) { return url.find("-index.htm") != std::string_view::npos; }

// What a reader calls the document: its description, or its file name when the index gives none.
const std::string& description_of(const doc::IndexDocument& entry) {
  // The reference points into the entry, so the entry must outlive its use.
  return entry.description.empty() ? entry.name : entry.description;
}

// The plain kind "Document" tells a reader nothing and is left out. Kind "EX-99.1" with
// description "Press release" gives both, joined by an em dash, which is written here as its three
// UTF-8 bytes.
std::string label_of(const doc::IndexDocument& entry) {
  if (entry.kind.empty() || entry.kind == "Document") return description_of(entry);
  return entry.kind + " \xE2\x80\x94 " + description_of(entry);
}

// Only these are written into the page, whatever the answer's Content-Type claimed.
bool shown_media_type(std::string_view type) {
  // Compares the whole type exactly, so "image/svg+xml" is refused.
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

}  // namespace

// Writes every key even when its list is empty, and a section without an anchor gets a null
// anchorId instead of losing the key.
std::string filing_document_to_json(const FilingDocument& document) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("url").string(document.url);
  w.key("resolvedUrl").string(document.resolved_url);
  w.key("html").string(document.html);
  w.key("sections").begin_array();
  for (const auto& s : document.sections) {
    w.begin_object();
    w.key("itemNumber").string(s.item_number);
    w.key("title").string(s.title);
    w.key("anchorId");
    if (s.anchor_id) w.string(*s.anchor_id);
    else w.null();
    w.end_object();
  }
  w.end_array();
  w.key("parts").begin_array();
  for (const auto& p : document.parts) w.string(p);
  w.end_array();
  w.key("notes").begin_array();
  for (const auto& n : document.notes) w.string(n);
  w.end_array();
  w.end_object();
  return out;
}

// Has three outcomes: an error, an empty answer for a missing document, and the page. Only a
// finished page is cached, so errors and missing documents are looked up again on the next call.
async::Task<std::expected<std::optional<FilingDocument>, AppError>> load_filing_document(
    std::string url, TtlCache<FilingDocument>& cache, const edgar::EdgarClient& client, async::CancellationToken token) {
  using Answer = std::optional<FilingDocument>;
  const auto failed = AppError(AppErrorKind::ProviderOperationFailed);
  const std::string key(text::trim(url));
  if (key.empty()) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(key, FilingDocumentCache::lifetime)) co_return Answer(std::move(*cached));

  const std::string& origin = client.endpoints().archive;
  // Stands before the first request, so an address that is not an archive document is never
  // fetched. Cached pages skip it because their key passed it when they were stored.
  if (!edgar::is_archive_document_url(origin, key)) co_return std::unexpected(failed);
  // The unwrapped address is the one fetched and compared with the index, while the result's url
  // and the cache key keep the requested form.
  const std::string document_url = edgar::unwrap_ixbrl_viewer_link(origin, key);

  FilingDocument result;
  result.url = key;
  std::vector<doc::IndexDocument> entries;
  // The index is optional. If it has no address, cannot be read or is absent, entries stays empty
  // and the requested document is still loaded below.
  if (auto index_url = doc::filing_index_url(origin, document_url)) {
    auto requests = token.child_token();
    auto page = co_await edgar::fetch_text(client, *index_url, std::move(requests));
    if (!page) {
      result.notes.emplace_back(kIndexNote);
    } else if (*page) {
      entries = doc::index_documents(origin, **page, *index_url);
    }
  }
  // An index page is only a list and is not shown itself. Any other requested address must be
  // among the entries, so one the index does not list, compared by exact address, is put in front.
  if (!index_page(document_url)) {
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&](const doc::IndexDocument& e) { return e.url == document_url; });
    if (!listed) {
      doc::IndexDocument requested;
      requested.url = document_url;
      requested.kind = "Document";
      requested.name = edgar::document_file_name(document_url);
      requested.description = requested.name;
      entries.insert(entries.begin(), std::move(requested));
    }
  }
  // Reached only for an index page that gave no entries, as any other address has at least its own
  // entry by now.
  if (entries.empty()) co_return Answer();
  // With nine entries the note says 3 and the first six stay. The count has to be taken before the
  // resize.
  if (entries.size() > kFilingDocumentsShown) {
    result.notes.push_back(std::to_string(entries.size() - kFilingDocumentsShown) +
                           " further exhibits are on file and not shown here");
    entries.resize(kFilingDocumentsShown);
  }
  // The document the user opened, whatever the index puts first.
  result.resolved_url = document_url;

  std::vector<doc::DocumentPart> parts;
  for (const auto& entry : entries) {
    auto requests = token.child_token();
    auto fetched = co_await edgar::fetch_text(client, entry.url, std::move(requests));
    // Until one document has been read, a failure ends the whole load: an error for a failed read,
    // an empty answer for a missing one. After that, an unreadable document costs only a note.
    if (!fetched || !*fetched) {
      if (parts.empty()) {
        if (!fetched) co_return std::unexpected(failed);
        co_return Answer();
      }
      result.notes.push_back(description_of(entry) + " could not be read");
      continue;
    }
    const auto body = doc::submission_text(**fetched);
    // Links are resolved against this entry's own address before joining, since a relative link
    // could not be traced to its document afterwards.
    parts.push_back(doc::DocumentPart{label_of(entry), doc::absolutize_links(origin, body, entry.url)});
    result.parts.push_back(parts.back().label);
  }

  // Sections and image addresses are both taken from the cleaned page, so they match the text that
  // is shown. This comes before images are written in, which keeps their data out of both
  // searches.
  std::string page = doc::html_to_text(doc::combine_parts(parts));
  result.sections = doc::item_sections(page);

  const auto sources = doc::image_sources(page);
  std::vector<doc::EmbeddedImage> images;
  std::size_t inlined = 0, not_shown = 0;
  for (std::size_t i = 0; i < sources.size() && i < kFilingImagesConsidered; ++i) {
    // The cleaned page writes '&' in addresses as "&amp;".
    const std::string image_url = provider::html::decode_entities(sources[i]);
    // The budget is tested before the fetch, so the last image may overshoot it: with 3,145,727
    // bytes taken, one more of 524,288 is still accepted.
    if (!edgar::is_sec_url(client.endpoints(), image_url) || inlined >= kFilingImageBudget) {
      ++not_shown;
      continue;
    }
    // The cap stops a larger body while it streams.
    auto requests = token.child_token();
    auto bytes = co_await edgar::fetch_bytes(client, image_url, std::move(requests), kFilingImageBytes);
    if (!bytes || !*bytes || (*bytes)->body.size() > kFilingImageBytes) {
      ++not_shown;
      continue;
    }
    const auto media = edgar::image_media_type((*bytes)->content_type, image_url);
    if (!shown_media_type(media)) {
      ++not_shown;
      continue;
    }
    // Counts raw bytes. The base64 text written into the page is about a third longer.
    inlined += (*bytes)->body.size();
    // Keeps the address as the page spells it, not the decoded one, so that it can be found in the
    // page again.
    images.push_back(doc::EmbeddedImage{sources[i], "data:" + media + ";base64," + provider::base64_encode((*bytes)->body)});
  }
  // Images past the limit are never tried but still count: with 30 sources, 6 are added here.
  if (sources.size() > kFilingImagesConsidered) not_shown += sources.size() - kFilingImagesConsidered;
  if (not_shown > 0) {
    result.notes.push_back(std::to_string(not_shown) + " of " + std::to_string(sources.size()) +
                           " images in this filing could not be shown");
  }
  page = doc::embed_images(page, images);
  // Measured after the images are written in, so their data counts towards the page limit. The cut
  // falls between characters, never inside a UTF-8 sequence.
  if (page.size() > kFilingPageBytes) {
    result.notes.emplace_back("this filing is too large to show whole and has been cut short");
    page = edgar::truncate_at_char_boundary(page, kFilingPageBytes);
  }
  result.html = std::move(page);
  // The cache is given the result before it is moved into the answer. In the other order it would
  // store an emptied page.
  co_await cache.insert(key, result, FilingDocumentCache::capacity);
  co_return Answer(std::move(result));
}

}  // namespace kova::app
