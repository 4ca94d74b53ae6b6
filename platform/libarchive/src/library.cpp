/*
 * Builds a table of libarchive function pointers at run time and shares one copy of it across the
 * process. open() loads the named file, asks for each symbol in turn and hands out the table only
 * if the closing check succeeds, so a caller never sees a partly filled one. load() runs open()
 * once on the installed library and keeps the outcome, be it table or error. lib() dereferences
 * that outcome unchecked, which is why a successful load() has to come first.
 */
#include "kova/libarchive/library.hpp"

#include <memory>

#include "kova/dynlib/library.hpp"

namespace kova::libarchive {

// Each successful call allocates a new table that is never freed; load() avoids repeats by calling
// it once.
std::expected<const Library*, std::string> open(const char* file) {
  auto opened = dynlib::Library::open(file);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto lib = std::make_unique<Library>();
  // No result is checked here; finish() reports failures for the whole run, so one error can name
  // symbols well past the first that failed. Each slot's type comes from the header's own
  // declaration. A slot added to Library needs its line here, or it stays null without finish()
  // noticing.
  opened->resolve("archive_entry_copy_pathname", lib->entry_copy_pathname);
  opened->resolve("archive_entry_filetype", lib->entry_filetype);
  opened->resolve("archive_entry_free", lib->entry_free);
  opened->resolve("archive_entry_hardlink", lib->entry_hardlink);
  opened->resolve("archive_entry_mtime", lib->entry_mtime);
  opened->resolve("archive_entry_new", lib->entry_new);
  opened->resolve("archive_entry_pathname", lib->entry_pathname);
  opened->resolve("archive_entry_perm", lib->entry_perm);
  opened->resolve("archive_entry_set_filetype", lib->entry_set_filetype);
  opened->resolve("archive_entry_set_gid", lib->entry_set_gid);
  opened->resolve("archive_entry_set_mtime", lib->entry_set_mtime);
  opened->resolve("archive_entry_set_perm", lib->entry_set_perm);
  opened->resolve("archive_entry_set_size", lib->entry_set_size);
  opened->resolve("archive_entry_set_uid", lib->entry_set_uid);
  opened->resolve("archive_entry_size", lib->entry_size);
  opened->resolve("archive_entry_size_is_set", lib->entry_size_is_set);
  opened->resolve("archive_entry_symlink", lib->entry_symlink);
  opened->resolve("archive_error_string", lib->error_string);
  opened->resolve("archive_read_data_block", lib->read_data_block);
  opened->resolve("archive_read_free", lib->read_free);
  opened->resolve("archive_read_new", lib->read_new);
  opened->resolve("archive_read_next_header", lib->read_next_header);
  opened->resolve("archive_read_open_fd", lib->read_open_fd);
  opened->resolve("archive_read_open_filename", lib->read_open_filename);
  opened->resolve("archive_read_open_memory", lib->read_open_memory);
  opened->resolve("archive_read_support_filter_gzip", lib->read_support_filter_gzip);
  opened->resolve("archive_read_support_format_gnutar", lib->read_support_format_gnutar);
  opened->resolve("archive_read_support_format_tar", lib->read_support_format_tar);
  opened->resolve("archive_write_add_filter_gzip", lib->write_add_filter_gzip);
  opened->resolve("archive_write_close", lib->write_close);
  opened->resolve("archive_write_data", lib->write_data);
  opened->resolve("archive_write_free", lib->write_free);
  opened->resolve("archive_write_header", lib->write_header);
  opened->resolve("archive_write_new", lib->write_new);
  opened->resolve("archive_write_open_fd", lib->write_open_fd);
  opened->resolve("archive_write_set_bytes_in_last_block", lib->write_set_bytes_in_last_block);
  opened->resolve("archive_write_set_bytes_per_block", lib->write_set_bytes_per_block);
  opened->resolve("archive_write_set_filter_option", lib->write_set_filter_option);
  opened->resolve("archive_write_set_format_gnutar", lib->write_set_format_gnutar);
  // On this path the unique_ptr still owns the table and frees it.
  if (auto resolved = opened->finish(); !resolved) return std::unexpected(std::move(resolved.error()));
  return lib.release();  // kept for the rest of the process, as the library is
}

// The function-local static makes the first call open the library while concurrent callers wait
// for it. A failure is kept as well, so later calls return the same error without trying again.
const std::expected<const Library*, std::string>& load() {
  // libarchive's ABI 13 soname, as the runtime package installs it.
  static const std::expected<const Library*, std::string> loaded = open("libarchive.so.13");
  return loaded;
}

}  // namespace kova::libarchive
