// The one rule for an address taken from outside that the page shows as a link or a picture: it
// is an absolute http or https address, or it is left out. The page is a web view that holds the
// command bridge, so a script, data or file address there is code or a local file in the
// application's own window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::domain {

// The address as the page may be given it: leading and trailing spaces and control characters
// trimmed (a browser ignores them too), then `http://` or `https://` in any letter case and a
// host that a resolver can name: a domain of letters, digits, hyphens and dots (a name in other
// scripts by its IDNA form, an `xn--` label only where its punycode decodes), an IPv4 address in
// any number form the URL standard reads, or an IPv6 address in brackets; then a port of at most
// 65535 if any. Refused, as nullopt: any other scheme, a reference without a scheme (resolve it
// first), `http:` without `//`, a host the URL standard's host parser refuses or no resolver
// could look up (`<script>`, a quote, a space, an empty label), a user name or password before
// the host (a disguise such as `https://bank.example@elsewhere.example/`), text that is not
// UTF-8, and a C0 or C1 control or a bidirectional control (U+202A-U+202E, U+2066-U+2069)
// anywhere. What is kept is written as the URL standard's parser writes it, so that one address
// is one text on every road and in the command that opens it: the scheme and the host in lower
// case (a name in other scripts as its `xn--` form, an escaped or numeric IPv4 host dotted, an
// IPv6 host compressed), the port without its leading zeros and left out where it is the
// scheme's own, the path with its "." and ".." segments resolved ("/" where it is empty), and in
// the path, query and fragment each character of the standard's set for that part
// percent-encoded, text past ASCII as its UTF-8 bytes.
std::optional<std::string> web_address(std::string_view address);

bool is_web_address(std::string_view address);

// An http or https address (resolved against its page, say) as a URL is written: in its path,
// query and fragment a space and the other characters of the URL standard's sets that each may
// not hold percent-encoded (quotes, angle brackets, ...), a backslash of the path a slash. A
// control stays as it is, for web_address to refuse the address (an escape would carry it on);
// text past ASCII too. Any other text comes back as it is.
std::string written_as_url(std::string_view address);

// A record's field: kept as web_address gives it where it is a web address, else left out (null
// or empty).
std::optional<std::string> web_address_or_null(const std::optional<std::string>& address);
std::string web_address_or_empty(std::string_view address);

}  // namespace kova::domain
