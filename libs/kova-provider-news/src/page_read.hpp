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
#include "view_html.hpp"

namespace kova::provider::news {

// What is kept of a consent form: its first fields, each name and value cut at a character;
// a form whose address is longer, or not a web address, is not answered.
inline constexpr std::size_t kConsentFieldsKept = 256;
inline constexpr std::size_t kConsentNameBytesKept = 1'024;
inline constexpr std::size_t kConsentValueBytesKept = 16'384;
inline constexpr std::size_t kConsentActionBytesKept = 8'192;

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
  // Neither: why the page read as no text, when its encoding is one no text is read in ("that
  // page is written in iso-2022-kr, an encoding that cannot be read") or a library its encoding
  // needs could not be opened in the reader ("the Unicode library could not be opened: ...");
  // empty otherwise.
  std::string undecoded;

  bool operator==(const PageRead&) const = default;
};

struct PageToRead {
  std::string_view body;
  std::string_view url;       // the link asked for
  std::string_view page_url;  // the address that answered
  bool consent_wanted = false;
  bool consent_host = false;
  // The charset of the answer's Content-Type: the body's bytes are read in the encoding the
  // HTML standard's sniffing decides with it (detail::page_text).
  std::string_view charset;
};

// The read itself, given up at `stop`.
PageRead read_page_now(const PageToRead& to_read, const page::StopWhen& stop);

// The same read with the view as data (the reader process's answer): the view written with
// article::written_view is the one read_page_now gives.
struct PageData {
  std::optional<ConsentForm> consent;
  std::optional<article::ViewData> view;
  std::string undecoded;  // as PageRead's

  bool operator==(const PageData&) const = default;
};
PageData read_page_data(const PageToRead& to_read, const page::StopWhen& stop);

}  // namespace kova::provider::news
