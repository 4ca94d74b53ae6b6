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
// host. Refused, as nullopt: any other scheme, a reference without a scheme (resolve it first),
// `http:` without `//`, an empty host, a user name or password before the host (a disguise such as
// `https://bank.example@elsewhere.example/`), a control character or a space in the host, a bad
// port and text that is not UTF-8.
std::optional<std::string> web_address(std::string_view address);

bool is_web_address(std::string_view address);

// A record's field: kept as trimmed where it is a web address, else left out (null or empty).
std::optional<std::string> web_address_or_null(const std::optional<std::string>& address);
std::string web_address_or_empty(std::string_view address);

}  // namespace kova::domain
