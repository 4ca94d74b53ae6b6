// The answers of the two custom URI schemes ("vuv-html", "vuv-widget") that are fixed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::app {

struct ProtocolResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::string body;

  bool operator==(const ProtocolResponse&) const = default;
};

// The origin of the "vuv-widget" scheme, and the roots of both schemes (a page's
// address is the root and the page's path).
inline constexpr std::string_view widget_scheme_origin = "vuv-widget://localhost";
inline constexpr std::string_view widget_scheme_root = "vuv-widget://localhost/";
inline constexpr std::string_view html_scheme_root = "vuv-html://localhost/";

// The Content-Security-Policy of every answer of both schemes: nothing fetched, no frames,
// no forms; inline scripts, blob: scripts and scripts of the widget origin only.
std::string widget_content_security_policy();

// The not-found answer: 404, text/html, the widget policy, an empty body.
ProtocolResponse vuv_protocol_response();

}  // namespace kova::app
