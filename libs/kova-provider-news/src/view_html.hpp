// The reader view as data: the blocks a read of a page gives, and kova's own writing of the
// view's HTML from them. Nothing of the HTML comes from the read: each kind of block has its
// fixed tags, without attributes, and every text is escaped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/news.hpp"

namespace kova::provider::news::article {

enum class BlockKind : std::uint8_t {
  Paragraph = 1,
  Heading = 2,  // of level 2, 3 or 4
  Quotation = 3,
  ListItem = 4,
};

struct ViewBlock {
  BlockKind kind = BlockKind::Paragraph;
  std::uint8_t level = 0;  // a heading's; 0 for the other kinds
  std::string text;

  bool operator==(const ViewBlock&) const = default;
};

// A reader view as a read gives it: its fields (the HTML empty), and the blocks that the view's
// HTML holds within kReaderHtmlCap (a first block longer than the cap alone comes cut). A blocked
// view has no blocks.
struct ViewData {
  domain::NewsArticleView view;
  std::vector<ViewBlock> blocks;

  bool operator==(const ViewData&) const = default;
};

// The opening and closing tags of a block; none for a kind or a level no read gives.
std::optional<std::pair<std::string_view, std::string_view>> block_tags(const ViewBlock& block) noexcept;

// The view's HTML: each block in its tags, its text escaped. None when a block is not one a read
// gives, or when the HTML would be longer than kReaderHtmlCap.
std::optional<std::string> write_view_html(const std::vector<ViewBlock>& blocks);

// The view with its HTML written; none when write_view_html gives none.
std::optional<domain::NewsArticleView> written_view(ViewData data);

}  // namespace kova::provider::news::article
