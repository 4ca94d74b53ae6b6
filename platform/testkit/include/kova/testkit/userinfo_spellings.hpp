// The ways a Location or a link can name a user and password before a host, after the shapes of
// the URL standard's own table of inputs: with and without the slashes, with backslashes, no
// scheme, an empty name or password, at signs and colons percent-encoded or doubled, blanks,
// tabs and capitals the parser drops or folds, a port, no host at all. Every one may reach no
// host, no log line and no file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova::testkit {

// A name and password planted in the spellings; a test looks for their tails ("ovaname7",
// "ovapass9"), which a spelling that percent-encodes their first letter keeps too.
inline constexpr std::string_view kPlantedName = "kovaname7";
inline constexpr std::string_view kPlantedPassword = "kovapass9";
inline constexpr std::string_view kPlantedNameTail = "ovaname7";
inline constexpr std::string_view kPlantedPasswordTail = "ovapass9";

// Each spelling with the planted name and password, pointing at `host` ("127.0.0.2:8080") and
// the path `path` ("/feed").
inline std::vector<std::string> userinfo_spellings(std::string_view host, std::string_view path) {
  const std::string n(kPlantedName);
  const std::string p(kPlantedPassword);
  const std::string h(host);
  const std::string t(path);
  return {
      "http://" + n + ":" + p + "@" + h + t,
      "http:" + n + ":" + p + "@" + h + t,
      "http:/" + n + ":" + p + "@" + h + t,
      "http:///" + n + ":" + p + "@" + h + t,
      "http:\\\\" + n + ":" + p + "@" + h + t,
      "http:/\\" + n + ":" + p + "@" + h + t,
      "http:\\/" + n + ":" + p + "@" + h + t,
      "//" + n + ":" + p + "@" + h + t,
      "\\\\" + n + ":" + p + "@" + h + t,
      "/\\" + n + ":" + p + "@" + h + t,
      "https://" + n + ":" + p + "@" + h + t,
      "HTTP://" + n + ":" + p + "@" + h + t,
      " http://" + n + ":" + p + "@" + h + t,
      "ht\ttp://" + n + ":" + p + "@" + h + t,
      "http://:" + p + "@" + h + t,
      "http::" + p + "@" + h + t,
      "http://" + n + ":@" + h + t,
      "http:" + n + ":@" + h + t,
      "http://" + n + "@" + h + t,
      "http:" + n + "@" + h,
      "http://%6B" + n.substr(1) + ":%6B" + p.substr(1) + "@" + h + t,
      "http://" + n + "%3A" + p + "@" + h + t,
      "http://" + n + ":" + p + "%40x@" + h + t,
      "http://" + n + ":" + p + "@@" + h + t,
      "http://@" + n + ":" + p + "@" + h + t,
      "http://" + n + "::" + p + "@" + h + t,
      "http://" + n + ":" + p + "@" + h + "\\x" + t,
      "http://" + n + ":" + p + "@" + h + "?q" + t,
      "http://" + n + ":" + p + "@" + h,
      "http://" + n + ":" + p + "@" + t,
  };
}

// Addresses no reader takes as they stand, each with the planted name and password in it: a port
// past 65535, a blank in the host, schemes other than http's, the at sign fullwidth, small or
// percent-encoded (as it is, in lower case, split by a tab), no scheme, a bracket left open. Pointing at `host`
// ("127.0.0.2:8080", whose port the port's own spelling replaces) and `path`; each may reach no
// host, and its refusal may quote the name and password nowhere.
inline std::vector<std::string> malformed_userinfo_spellings(std::string_view host, std::string_view path) {
  const std::string n(kPlantedName);
  const std::string p(kPlantedPassword);
  const std::string h(host);
  const std::string bare(host.substr(0, host.rfind(':')));
  const std::string t(path);
  return {
      "http://" + n + ":" + p + "@" + bare + ":99999" + t,
      "http://" + n + ":" + p + "%40" + bare + ":99999" + t,
      "http://" + n + ":" + p + "@ho st" + t,
      "http://" + n + ":" + p + "%40ho st" + t,
      "gopher://" + n + ":" + p + "@" + h + t,
      "gopher:" + n + ":" + p + "%40" + h + t,
      "ftp://" + n + ":" + p + "@" + h + t,
      "http://" + n + ":" + p + "\xEF\xBC\xA0" + h + t,
      "http://" + n + "\xEF\xBC\xA0" + h + t,
      "http://" + n + ":" + p + "\xEF\xB9\xAB" + h + t,
      "http://" + n + "\xEF\xB9\xAB" + h + t,
      "http://" + n + ":" + p + "%40" + h + t,
      "http://" + n + ":" + p + "%EF%BC%A0" + h + t,
      "http://" + n + ":" + p + "%ef%bc%a0" + h + t,
      "http://" + n + ":" + p + "%4\t0" + h + t,
      n + ":" + p + "%40" + h,
      n + ":" + p + "%40" + h + t,
      "http://" + n + ":" + p + "@[::1" + t,
      "http://" + n + ":" + p + "%40[::1" + t,
  };
}

}  // namespace kova::testkit
