// The one rule for a name and password written into an address, for every road that reads one
// (the HTTP client's redirects, the page's links, the feeds): whether an address carries them,
// and how an address is written where it is kept or shown (a log line, an answer, a file).
#pragma once

#include <string>
#include <string_view>

namespace kova::url {

// Whether `address`, read against `base` (the page or the hop it came from; empty for none),
// carries a user name or password. Read as the URL standard's parser reads it (tabs and line
// breaks dropped, blanks and controls trimmed, any run of slashes and backslashes after a
// scheme), and wider: an at sign anywhere before the first "/", "?" or "#" of the authority
// counts, with or without the slashes, an empty name or password too, so that neither the
// standard's reading against any base nor libcurl's looser one can find a name the rule missed.
// A reference without an authority of its own (a path, a query) keeps what `base` carries.
bool carries_userinfo(std::string_view address, std::string_view base = {});

// The address with what carries_userinfo reads as its user info (up to the last at sign of the
// authority) left out; any other text as it is.
std::string without_userinfo(std::string_view address);

}  // namespace kova::url
