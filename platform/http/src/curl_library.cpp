#include "curl_library.hpp"

#include <dlfcn.h>

#include <memory>

namespace kova::http::detail {

namespace {

template <class F>
bool resolve(void* handle, const char* name, F& slot, std::string& missing) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) {
    if (!missing.empty()) missing += ", ";
    missing += name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

}  // namespace

std::expected<const CurlLibrary*, std::string> open_curl_library(const char* file) {
  // RTLD_LOCAL: curl's own dependencies stay out of the global symbol scope.
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + file + (why ? std::string(": ") + why : std::string()));
  }
  auto lib = std::make_unique<CurlLibrary>();
  std::string missing;
  bool ok = true;
  ok &= resolve(handle, "curl_global_init", lib->global_init, missing);
  ok &= resolve(handle, "curl_easy_strerror", lib->easy_strerror, missing);
  ok &= resolve(handle, "curl_free", lib->free, missing);
  ok &= resolve(handle, "curl_url", lib->url, missing);
  ok &= resolve(handle, "curl_url_set", lib->url_set, missing);
  ok &= resolve(handle, "curl_url_get", lib->url_get, missing);
  ok &= resolve(handle, "curl_url_cleanup", lib->url_cleanup, missing);
  ok &= resolve(handle, "curl_slist_append", lib->slist_append, missing);
  ok &= resolve(handle, "curl_slist_free_all", lib->slist_free_all, missing);
  ok &= resolve(handle, "curl_easy_init", lib->easy_init, missing);
  ok &= resolve(handle, "curl_easy_setopt", lib->easy_setopt, missing);
  ok &= resolve(handle, "curl_easy_getinfo", lib->easy_getinfo, missing);
  ok &= resolve(handle, "curl_easy_reset", lib->easy_reset, missing);
  ok &= resolve(handle, "curl_easy_pause", lib->easy_pause, missing);
  ok &= resolve(handle, "curl_easy_cleanup", lib->easy_cleanup, missing);
  ok &= resolve(handle, "curl_multi_init", lib->multi_init, missing);
  ok &= resolve(handle, "curl_multi_setopt", lib->multi_setopt, missing);
  ok &= resolve(handle, "curl_multi_add_handle", lib->multi_add_handle, missing);
  ok &= resolve(handle, "curl_multi_remove_handle", lib->multi_remove_handle, missing);
  ok &= resolve(handle, "curl_multi_socket_action", lib->multi_socket_action, missing);
  ok &= resolve(handle, "curl_multi_info_read", lib->multi_info_read, missing);
  ok &= resolve(handle, "curl_multi_cleanup", lib->multi_cleanup, missing);
  ok &= resolve(handle, "curl_share_init", lib->share_init, missing);
  ok &= resolve(handle, "curl_share_setopt", lib->share_setopt, missing);
  ok &= resolve(handle, "curl_share_cleanup", lib->share_cleanup, missing);
  if (!ok) {
    ::dlclose(handle);
    return std::unexpected(std::string(file) + " lacks " + missing);
  }
  // Once, before any other thread could use curl; the library stays open for the process.
  if (lib->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    ::dlclose(handle);
    return std::unexpected(std::string(file) + " failed to initialise");
  }
  return lib.release();
}

const std::expected<const CurlLibrary*, std::string>& load_curl_library() {
  // libcurl's ABI 4 soname, as the runtime package installs it.
  static const std::expected<const CurlLibrary*, std::string> loaded = open_curl_library("libcurl.so.4");
  return loaded;
}

}  // namespace kova::http::detail
