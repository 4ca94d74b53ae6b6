// The one failure of the TWS socket client: connecting, sending, reading and decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::tws {

struct Error {
  enum class Kind : std::uint8_t {
    ConnectionFailed,  // the connection could not be made (no operating-system code to tell)
    ConnectionReset,   // the host closed or reset the connection
    Shutdown,          // the client was shut down
    Other,             // anything else; `text` says what
    Io,                // an operating-system failure: `os_error` holds its errno value
    Rejected,          // the host refused the API connection; `text` holds its reason
    ServerVersion,     // the host speaks a version below the one a feature needs
    Protocol,          // the host sent bytes that are not the protocol (the session ends)
  };
  Kind kind = Kind::Other;
  std::string text;
  int os_error = 0;
  int required_version = 0;
  int actual_version = 0;
  std::string feature;
  // For a send: whether any byte of the request left (a place or cancel may then be live).
  bool written = false;

  bool operator==(const Error&) const = default;
};

// The text of the ConnectionReset that ends a connection whose host stopped sending in the
// middle of a frame.
inline constexpr std::string_view kStoppedMidMessage = "the host stopped in the middle of a message";

// The client's own words for an error: the text, or for a version error "this host speaks
// version A and N is needed for F".
std::string error_text(const Error& error);

Error server_version_error(int required, int actual, std::string feature);

}  // namespace kova::tws
