/*
 * Wraps the POSIX loader: open() obtains the handle, find() collects the names that dlsym does not
 * supply, and finish() turns that list into a single error.
 */
#include "kova/dynlib/library.hpp"

#include <dlfcn.h>

#include <utility>

namespace kova::dynlib {

std::expected<Library, std::string> Library::open(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + file + (why != nullptr ? std::string(": ") + why : std::string()));
  }
  return Library(handle, file);
}

void* Library::find(const char* name) {
  void* symbol = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  if (symbol == nullptr) {
    if (!missing_.empty()) missing_ += ", ";
    missing_ += name;
  }
  return symbol;
}

std::expected<void, std::string> Library::finish() {
  if (missing_.empty()) return {};
  // Clearing the handle keeps a repeated finish() from closing it twice and makes later lookups
  // count as missing.
  if (handle_ != nullptr) ::dlclose(std::exchange(handle_, nullptr));
  return std::unexpected(file_ + " lacks " + missing_);
}

}  // namespace kova::dynlib
