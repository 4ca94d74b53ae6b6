// A shared library opened at run time, for the libraries a process loads only when a feature
// first needs them (and so not before main): its entry points are resolved by name into typed
// function pointers, all at once, and a missing library or entry point is an error value.
#pragma once

#include <expected>
#include <string>

namespace kova::dynlib {

class Library {
 public:
  // Opens `file` (a soname, found on the loader's search path) with its own symbols kept out of
  // the global scope; the error names the file and the loader's reason.
  static std::expected<Library, std::string> open(const char* file);

  // Looks `name` up in the library and the libraries it depends on; a name that is not there
  // leaves `slot` unset and is remembered for finish().
  template <class Function>
  void resolve(const char* name, Function*& slot) {
    void* symbol = find(name);
    if (symbol != nullptr) slot = reinterpret_cast<Function*>(symbol);
  }

  // Nothing when every name resolved: the library then stays open for the rest of the process.
  // Otherwise it is closed, and the error names the file and the missing entry points.
  std::expected<void, std::string> finish();

 private:
  explicit Library(void* handle, const char* file) : handle_(handle), file_(file) {}
  void* find(const char* name);

  void* handle_;
  std::string file_;
  std::string missing_;
};

}  // namespace kova::dynlib
