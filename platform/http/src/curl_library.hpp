// libcurl, opened on first use rather than linked: it brings some thirty shared objects (TLS,
// LDAP, Kerberos, SSH) whose loading and constructors would otherwise run before main, in
// every process, whether or not it ever sends a request. Private to the HTTP client.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace kova::http::detail {

// The libcurl entry points the client calls, resolved once, together. The variadic ones take
// their usual arguments.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_free) free;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_share_init) share_init;
  decltype(&::curl_share_setopt) share_setopt;
  decltype(&::curl_share_cleanup) share_cleanup;
  decltype(&::curl_version_info) version_info;
};

// Opens libcurl and resolves every entry point the first time it is asked (thread-safe); the
// same answer afterwards. The error says which library or symbol was missing.
const std::expected<const CurlLibrary*, std::string>& load_curl_library();

// The loader's reason once load_curl_library() was asked and failed; null before it was asked,
// or when it opened.
const std::string* curl_load_failure() noexcept;

// "the HTTP library could not be opened: " and the reason.
std::string unopened_text(const std::string& reason);

// Opens a named library in its place: the loader's own failure paths under test.
std::expected<const CurlLibrary*, std::string> open_curl_library(const char* file);

// The loaded library. Only for code behind a successful load_curl_library() (a client with a
// base address, or one that has sent).
inline const CurlLibrary& curl() { return **load_curl_library(); }

}  // namespace kova::http::detail
