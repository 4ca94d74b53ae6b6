// Filing documents as text: plain substring scanners over URLs, index pages and filer HTML that
// find the documents of a filing, make their links absolute, join them into one page, read the
// "Item" outline and write fetched images in. Pure functions; none fails.
//
// `origin` is the archive host's base URL ("https://www.sec.gov", no trailing '/').
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::provider::edgar {

// Archive links and viewer links of archive documents.
bool is_archive_document_url(std::string_view origin, std::string_view url);
// The part after the last '/', cut before the first '?'.
std::string document_file_name(std::string_view url);
// The media type of an image from its Content-Type, else from its name's ending.
std::string image_media_type(std::string_view content_type, std::string_view name);
// At most `limit` bytes, ending on a character boundary.
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit);
// The plain archive URL of an inline-XBRL viewer link; any other URL unchanged.
std::string unwrap_ixbrl_viewer_link(std::string_view origin, std::string_view url);

namespace document {

struct IndexDocument {
  std::string url;
  std::string kind;  // the Type column upper-cased, empty when the index gives none
  std::string name;  // the Document column, or the file name
  std::uint32_t sequence = 0xFFFFFFFFu;
  std::string description;  // the Description column, what a reader calls the document
  friend bool operator==(const IndexDocument&, const IndexDocument&) = default;
};

struct DocumentPart {
  std::string label;
  std::string html;
};

struct EmbeddedImage {
  std::string source;    // the src value as it stands in the page
  std::string data_url;  // "data:<type>;base64,..."
};

struct ItemSection {
  std::string item_number;
  std::string title;
  std::optional<std::string> anchor_id;
  friend bool operator==(const ItemSection&, const ItemSection&) = default;
};

std::string text_without_tags(std::string_view html);
std::vector<std::string_view> element_contents(std::string_view html, std::string_view tag);
std::vector<std::string_view> attribute_values(std::string_view html, std::string_view name);
std::optional<std::size_t> find_ignoring_case(std::string_view text, std::string_view lower_needle);
std::string resolve_link(std::string_view origin, std::string_view value, std::string_view base);
std::optional<std::string> filing_index_url(std::string_view origin, std::string_view url);
std::vector<IndexDocument> index_documents(std::string_view origin, std::string_view page, std::string_view index_url);
std::string submission_text(std::string_view body);

// The first occurrence of any name followed by '=' from `from` on: its start and the name's
// length plus one (the earlier name wins a tie).
std::optional<std::pair<std::size_t, std::size_t>> earliest_attribute(std::string_view text, std::size_t from,
                                                                      const std::vector<std::string_view>& names);
std::string absolutize_links(std::string_view origin, std::string_view html, std::string_view document_url);
std::vector<std::string> image_sources(std::string_view html);
// Every quoted src value is replaced: an image the list holds by its data URL, anything else by
// the empty text, so that the page reaches for nothing outside itself.
std::string embed_images(std::string_view html, const std::vector<EmbeddedImage>& images);
std::optional<std::string> parse_item_number(std::string_view text);
std::string shorten_title(std::string_view text);
std::vector<ItemSection> item_sections(std::string_view page);
std::string combine_parts(const std::vector<DocumentPart>& parts);
// The page cleaned for the webview: the allow-list sanitiser, widened by element ids, the part
// separators and inert inline styles.
std::string html_to_text(std::string_view page);

}  // namespace document
}  // namespace kova::provider::edgar
