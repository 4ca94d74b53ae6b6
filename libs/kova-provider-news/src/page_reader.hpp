// The reader view of a page already parsed, for the article fetch, which reads each page once.
#pragma once

#include <gumbo.h>

#include <optional>
#include <string_view>

#include "kova/domain/news.hpp"
#include "page.hpp"
#include "view_html.hpp"

namespace kova::provider::news::article {

// As extract_article of the page's text; a null root is a page without elements.
domain::NewsArticleView extract_article(const GumboNode* root, std::string_view url, std::string_view resolved_url);

// As above, the walks of the tree given up at `stop`: none then, or when the memory ran out.
std::optional<domain::NewsArticleView> extract_article(const GumboNode* root, std::string_view url,
                                                       std::string_view resolved_url,
                                                       const page::StopWhen& stop) noexcept;

// As truncate_text, the whole read (the parse and the walks) given up at `stop`.
std::optional<domain::NewsArticleView> truncate_text(std::string_view html, std::string_view url,
                                                     const page::StopWhen& stop) noexcept;

// The same two reads as data, for kova to write (the reader process's answers): written with
// written_view, each is the view the read above gives.
std::optional<ViewData> extract_article_data(const GumboNode* root, std::string_view url,
                                             std::string_view resolved_url, const page::StopWhen& stop) noexcept;
std::optional<ViewData> truncate_text_data(std::string_view html, std::string_view url,
                                           const page::StopWhen& stop) noexcept;

}  // namespace kova::provider::news::article
