/*
 * Loads libcurl at run time and hands out one table of its functions for the whole process.
 * open_curl_library() does one attempt: open, resolve, check, initialise. load_curl_library() runs
 * that attempt once and keeps its result, good or bad. A failure is also published through an
 * atomic pointer, so curl_load_failure() can report it without starting a load.
 */
#include "curl_library.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "kova/dynlib/library.hpp"

namespace kova::http::detail {

std::expected<const CurlLibrary*, std::string> open_curl_library(const char* file) {
  auto opened = dynlib::Library::open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lib = std::make_unique<CurlLibrary>();
  // The outcome of each lookup is not looked at here; finish() answers for all of them, so a new
  // entry point must be resolved before that call.
  opened->resolve("curl_global_init", lib->global_init);
  opened->resolve("curl_easy_strerror", lib->easy_strerror);
  opened->resolve("curl_free", lib->free);
  opened->resolve("curl_url", lib->url);
  opened->resolve("curl_url_set", lib->url_set);
  opened->resolve("curl_url_get", lib->url_get);
  opened->resolve("curl_url_cleanup", lib->url_cleanup);
  opened->resolve("curl_slist_append", lib->slist_append);
  opened->resolve("curl_slist_free_all", lib->slist_free_all);
  opened->resolve("curl_easy_init", lib->easy_init);
  opened->resolve("curl_easy_setopt", lib->easy_setopt);
  opened->resolve("curl_easy_getinfo", lib->easy_getinfo);
  opened->resolve("curl_easy_reset", lib->easy_reset);
  opened->resolve("curl_easy_pause", lib->easy_pause);
  opened->resolve("curl_easy_cleanup", lib->easy_cleanup);
  opened->resolve("curl_multi_init", lib->multi_init);
  opened->resolve("curl_multi_setopt", lib->multi_setopt);
  opened->resolve("curl_multi_add_handle", lib->multi_add_handle);
  opened->resolve("curl_multi_remove_handle", lib->multi_remove_handle);
  opened->resolve("curl_multi_socket_action", lib->multi_socket_action);
  opened->resolve("curl_multi_info_read", lib->multi_info_read);
  opened->resolve("curl_multi_cleanup", lib->multi_cleanup);
  opened->resolve("curl_share_init", lib->share_init);
  opened->resolve("curl_share_setopt", lib->share_setopt);
  opened->resolve("curl_share_cleanup", lib->share_cleanup);
  opened->resolve("curl_version_info", lib->version_info);
  // Must come before the first call through the table, since global_init is itself one of the
  // resolved pointers.
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  // Once, before any other thread could use curl.
  if (lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return std::unexpected(std::string(file) + " failed to initialise");
  return lib.release();  // kept for the rest of the process, as the library is
}

namespace {

// Set once, after the one load that failed.
std::atomic<const std::string*> failed_load{nullptr};

}  // namespace

// The function-local static makes threads that arrive during the load wait for it. A failure is
// kept as well, so later calls do not try again.
const std::expected<const CurlLibrary*, std::string>& load_curl_library() {
  // libcurl's ABI 4 soname, as the runtime package installs it.
  static const std::expected<const CurlLibrary*, std::string> loaded = [] {
    auto opened = open_curl_library("libcurl.so.4");
    // Release pairs with the acquire in curl_load_failure(): whoever sees the pointer sees the
    // finished string. The string is never freed, so the pointer stays good.
    if (!opened) failed_load.store(new std::string(opened.error()), std::memory_order_release);
    return opened;
  }();
  return loaded;
}

const std::string* curl_load_failure() noexcept { return failed_load.load(std::memory_order_acquire); }

std::string unopened_text(const std::string& reason) { return "the HTTP library could not be opened: " + reason; }

}  // namespace kova::http::detail
