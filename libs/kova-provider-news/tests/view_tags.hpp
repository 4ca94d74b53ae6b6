// The reader view's tags, for the tests of what kova writes from a read.
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

namespace kova::provider::news::test_support {

// The tags kova writes, and nothing else: no attribute, no other element.
inline bool only_view_tags(std::string_view html) {
  static constexpr std::string_view kTags[] = {"p", "/p", "h2", "/h2", "h3", "/h3", "h4", "/h4", "blockquote",
                                               "/blockquote", "ul", "/ul", "li", "/li"};
  for (std::size_t at = html.find_first_of("<>"); at != std::string_view::npos; at = html.find_first_of("<>", at)) {
    if (html[at] == '>') return false;
    const std::size_t end = html.find('>', at);
    if (end == std::string_view::npos) return false;
    const std::string_view tag = html.substr(at + 1, end - at - 1);
    if (std::find(std::begin(kTags), std::end(kTags), tag) == std::end(kTags)) return false;
    at = end + 1;
  }
  return true;
}

}  // namespace kova::provider::news::test_support
