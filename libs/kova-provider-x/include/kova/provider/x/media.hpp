// X media links: a Nitter "/pic/" link turned into the file's address on the X media host, and
// the small rendition of an image address.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::provider::x {

// The media address under `media_base` (ends in "/"), or none for a link without "/pic/", an
// empty path, profile pictures, emoji, and paths holding ".." or "://".
std::optional<std::string> media_url_from_pic_link(std::string_view link, std::string_view media_base);
// The address with "?name=small" appended when it has no query.
std::string small_image_url(std::string_view url);

}  // namespace kova::provider::x
