// One read of a fetched page as the reader process runs it: the page parsed once for the consent
// form and the reader view alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/news.hpp"
#include "page.hpp"

namespace kova::provider::news {

struct ConsentForm {
  std::string action;
  bool post = true;
  std::vector<std::pair<std::string, std::string>> fields;
  bool agrees = false;  // an agree or accept button was found

  bool operator==(const ConsentForm&) const = default;
};

// What one read of a page gives: the consent form to answer, or else the reader view; neither
// when the read was given up.
struct PageRead {
  std::optional<ConsentForm> consent;
  std::optional<domain::NewsArticleView> view;

  bool operator==(const PageRead&) const = default;
};

struct PageToRead {
  std::string_view body;
  std::string_view url;       // the link asked for
  std::string_view page_url;  // the address that answered
  bool consent_wanted = false;
  bool consent_host = false;
};

// The read itself, given up at `stop`.
PageRead read_page_now(const PageToRead& to_read, const page::StopWhen& stop);

}  // namespace kova::provider::news
