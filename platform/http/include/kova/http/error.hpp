// Errors of the HTTP client: one kind per way a request can fail, with a short display text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kova::http {

enum class ErrorKind : std::uint8_t {
  Build,             // a client setting is unusable (bad header value, CA text, ...)
  InvalidUrl,        // the address cannot be parsed or is not http/https
  Connect,           // no connection: refused, unreachable, name not resolved
  Tls,               // TLS handshake or certificate verification failed
  TimedOut,          // the connect or the whole-request time limit passed
  Cancelled,         // the caller cancelled; the transfer was removed
  TooLarge,          // the answer body crossed its size cap
  TooManyRedirects,  // more hops than the policy allows
  RedirectRefused,   // a redirect not followed: the hook refused it, it left TLS, its address
                     // carried a name or password, or it led a request with a body or a
                     // credential to another origin
  Decode,            // the content encoding could not be undone
  Transfer,          // sending or receiving failed part-way
  Status,            // a status outside 2xx, from Response::error_for_status
};

// "request timed out", ... one text per kind.
std::string_view kind_text(ErrorKind kind) noexcept;

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  std::string detail;  // the library's own words, for logs; may be empty
  int status = 0;      // for Status
  // The final answer's status and headers had come in: the failure cut its body (a reader
  // may count that as an unreadable answer rather than no answer).
  bool in_body = false;
  // With in_body: the status of the answer whose body was cut, which still says what it was.
  int answer_status = 0;
  // The request had been written to the connection before the failure, so the server may have
  // acted on it; false when it never left (no connection, no address, a refused redirect).
  bool sent = false;
  // With RedirectRefused: the redirect led to another origin (or from https to http), which a
  // caller may tell the user as "the service answered with a redirect to another address".
  bool other_origin = false;
  // With RedirectRefused (and other_origin): the redirect's address carried a user name or
  // password (url::carries_userinfo), which is why it was not followed.
  bool userinfo = false;
  // With Build: the HTTP library could not be opened (the detail says so, with the loader's
  // reason); no request of the process can be sent.
  bool library_unopened = false;

  // The kind's text, then ": " and the detail when there is one.
  std::string text() const;
  bool is_timeout() const noexcept { return kind == ErrorKind::TimedOut; }
  bool is_cancelled() const noexcept { return kind == ErrorKind::Cancelled; }
};

}  // namespace kova::http
