// kova's writing of the reader view's HTML from the blocks a read gave.
#include "view_html.hpp"

#include "kova/provider/html.hpp"
#include "kova/provider/news/article.hpp"

namespace kova::provider::news::article {

// Turns a view's blocks into HTML using fixed tags chosen by kind and level, with each text
// escaped between them. A kind or level without tags, or a result over the cap, makes the whole
// view fail instead of being skipped or cut. Control runs from written_view through
// write_view_html to block_tags for each block.
std::optional<std::pair<std::string_view, std::string_view>> block_tags(const ViewBlock& block) noexcept {
  using Tags = std::pair<std::string_view, std::string_view>;
  switch (block.kind) {
    case BlockKind::Paragraph:
      if (block.level == 0) return Tags{"<p>", "</p>"};
      break;
    case BlockKind::Heading:
      if (block.level == 2) return Tags{"<h2>", "</h2>"};
      if (block.level == 3) return Tags{"<h3>", "</h3>"};
      if (block.level == 4) return Tags{"<h4>", "</h4>"};
      break;
    case BlockKind::Quotation:
      if (block.level == 0) return Tags{"<blockquote>", "</blockquote>"};
      break;
    case BlockKind::ListItem:
      if (block.level == 0) return Tags{"<ul><li>", "</li></ul>"};
      break;
  }
  return std::nullopt;
}

// No blocks give an empty string, which is a success and differs from none.
std::optional<std::string> write_view_html(const std::vector<ViewBlock>& blocks) {
  std::string html;
  for (const auto& block : blocks) {
    const auto tags = block_tags(block);
    if (!tags) return std::nullopt;
    html += tags->first;
    html += html::escape_text(block.text);
    html += tags->second;
    // Checked after each block, so a result of exactly the cap passes.
    if (html.size() > kReaderHtmlCap) return std::nullopt;
  }
  return html;
}

std::optional<domain::NewsArticleView> written_view(ViewData data) {
  auto html = write_view_html(data.blocks);
  if (!html) return std::nullopt;
  data.view.html = std::move(*html);
  return std::move(data.view);
}

}  // namespace kova::provider::news::article
