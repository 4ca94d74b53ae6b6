// Whole files as text for tests, without exceptions.
#pragma once

#include <filesystem>
#include <string>

namespace kova::testkit {

// The file's bytes, or what could be read of them (nothing for a file that cannot be opened).
// A process that ends between the open and the read of its /proc file fails the read with
// ESRCH, which a file stream reports by throwing.
std::string file_text(const std::filesystem::path& path);

}  // namespace kova::testkit
