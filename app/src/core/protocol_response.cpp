// The widget content security policy and the custom schemes' not-found answer.
#include "core/protocol_response.hpp"

namespace kova::app {

std::string widget_content_security_policy() {
  std::string origin(widget_scheme_origin);
  // default-src covers the fetch kinds not listed, but form-action and base-uri do not fall back
  // to it and must be named. The widget origin is admitted for scripts and images only.
  return "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: " + origin +
         "; style-src 'unsafe-inline'; img-src data: blob: " + origin +
         "; font-src data:; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'";
}

ProtocolResponse vuv_protocol_response() {
  ProtocolResponse response;
  // Set explicitly because a fresh ProtocolResponse starts at 200.
  response.status = 404;
  response.headers = {{"Content-Type", "text/html; charset=utf-8"},
                      {"Content-Security-Policy", widget_content_security_policy()}};
  return response;
}

}  // namespace kova::app
