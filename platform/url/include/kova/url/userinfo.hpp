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

// The one way an outside address is written into a log line, an error text or a file: the
// address with everything of its authority up to its last at sign left out, whether or not it
// parses. An at sign is any spelling a reader could take for one ("@", "%40", the fullwidth and
// small at signs, as they are or percent-encoded); the authority is where carries_userinfo reads
// one, or from the start after a scheme no slash follows that is not http, https, ws, wss, ftp
// or file ("name:password%40host" is read as "host"). Text without an at sign is as it is.
std::string without_userinfo(std::string_view address);

// Whether `text` holds an at sign in any of the spellings without_userinfo reads as one, tabs
// and line breaks dropped as a parser drops them. A host that does is no host (IDNA maps the
// fullwidth and small forms onto "@"), whatever a lenient parser makes of it.
bool holds_at_sign(std::string_view text);

}  // namespace kova::url
