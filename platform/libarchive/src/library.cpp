#include "kova/libarchive/library.hpp"

#include <dlfcn.h>

#include <memory>

namespace kova::libarchive {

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

std::expected<const Library*, std::string> open(const char* file) {
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + file + (why ? std::string(": ") + why : std::string()));
  }
  auto lib = std::make_unique<Library>();
  std::string missing;
  bool ok = true;
  ok &= resolve(handle, "archive_entry_copy_pathname", lib->entry_copy_pathname, missing);
  ok &= resolve(handle, "archive_entry_filetype", lib->entry_filetype, missing);
  ok &= resolve(handle, "archive_entry_free", lib->entry_free, missing);
  ok &= resolve(handle, "archive_entry_hardlink", lib->entry_hardlink, missing);
  ok &= resolve(handle, "archive_entry_mtime", lib->entry_mtime, missing);
  ok &= resolve(handle, "archive_entry_new", lib->entry_new, missing);
  ok &= resolve(handle, "archive_entry_pathname", lib->entry_pathname, missing);
  ok &= resolve(handle, "archive_entry_perm", lib->entry_perm, missing);
  ok &= resolve(handle, "archive_entry_set_filetype", lib->entry_set_filetype, missing);
  ok &= resolve(handle, "archive_entry_set_gid", lib->entry_set_gid, missing);
  ok &= resolve(handle, "archive_entry_set_mtime", lib->entry_set_mtime, missing);
  ok &= resolve(handle, "archive_entry_set_perm", lib->entry_set_perm, missing);
  ok &= resolve(handle, "archive_entry_set_size", lib->entry_set_size, missing);
  ok &= resolve(handle, "archive_entry_set_uid", lib->entry_set_uid, missing);
  ok &= resolve(handle, "archive_entry_size", lib->entry_size, missing);
  ok &= resolve(handle, "archive_entry_size_is_set", lib->entry_size_is_set, missing);
  ok &= resolve(handle, "archive_entry_symlink", lib->entry_symlink, missing);
  ok &= resolve(handle, "archive_error_string", lib->error_string, missing);
  ok &= resolve(handle, "archive_read_data_block", lib->read_data_block, missing);
  ok &= resolve(handle, "archive_read_free", lib->read_free, missing);
  ok &= resolve(handle, "archive_read_new", lib->read_new, missing);
  ok &= resolve(handle, "archive_read_next_header", lib->read_next_header, missing);
  ok &= resolve(handle, "archive_read_open_fd", lib->read_open_fd, missing);
  ok &= resolve(handle, "archive_read_open_filename", lib->read_open_filename, missing);
  ok &= resolve(handle, "archive_read_open_memory", lib->read_open_memory, missing);
  ok &= resolve(handle, "archive_read_support_filter_gzip", lib->read_support_filter_gzip, missing);
  ok &= resolve(handle, "archive_read_support_format_gnutar", lib->read_support_format_gnutar, missing);
  ok &= resolve(handle, "archive_read_support_format_tar", lib->read_support_format_tar, missing);
  ok &= resolve(handle, "archive_write_add_filter_gzip", lib->write_add_filter_gzip, missing);
  ok &= resolve(handle, "archive_write_close", lib->write_close, missing);
  ok &= resolve(handle, "archive_write_data", lib->write_data, missing);
  ok &= resolve(handle, "archive_write_free", lib->write_free, missing);
  ok &= resolve(handle, "archive_write_header", lib->write_header, missing);
  ok &= resolve(handle, "archive_write_new", lib->write_new, missing);
  ok &= resolve(handle, "archive_write_open_fd", lib->write_open_fd, missing);
  ok &= resolve(handle, "archive_write_set_bytes_in_last_block", lib->write_set_bytes_in_last_block, missing);
  ok &= resolve(handle, "archive_write_set_bytes_per_block", lib->write_set_bytes_per_block, missing);
  ok &= resolve(handle, "archive_write_set_filter_option", lib->write_set_filter_option, missing);
  ok &= resolve(handle, "archive_write_set_format_gnutar", lib->write_set_format_gnutar, missing);
  if (!ok) {
    ::dlclose(handle);
    return std::unexpected(std::string(file) + " lacks " + missing);
  }
  return lib.release();  // open for the rest of the process
}

const std::expected<const Library*, std::string>& load() {
  // libarchive's ABI 13 soname, as the runtime package installs it.
  static const std::expected<const Library*, std::string> loaded = open("libarchive.so.13");
  return loaded;
}

}  // namespace kova::libarchive
