// The reader view of a page already parsed, for the article fetch, which reads each page once.
#pragma once

#include <gumbo.h>

#include <string_view>

#include "kova/domain/news.hpp"

namespace kova::provider::news::article {

// As extract_article of the page's text; a null root is a page without elements.
domain::NewsArticleView extract_article(const GumboNode* root, std::string_view url, std::string_view resolved_url);

}  // namespace kova::provider::news::article
