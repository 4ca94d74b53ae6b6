// Build-time generator: runs the current schema script in a memory database, as a new database
// file would be made at run time, and writes a C++ source holding that file's bytes.
//   kova_storage_fresh_image <out.cpp>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fresh_image.hpp"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The bytes as a string literal, split into lines: far quicker to compile than a list of numbers.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const bool digit_follows = i + 1 < bytes.size() && bytes[i + 1] >= '0' && bytes[i + 1] <= '7';
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else if (c == 0 && !digit_follows) {
      out += "\\0";
    } else {
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
    if (i % 128 == 127 && i + 1 < bytes.size()) out += "\"\n\"";
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kova_storage_fresh_image <out.cpp>\n";
    return 2;
  }
  auto image = kova::storage::make_fresh_image();
  if (!image) {
    std::cerr << "kova_storage_fresh_image: the current schema script did not make a database\n";
    return 1;
  }
  // The times are written when a file is made; the build's own would only make every build differ.
  for (const std::size_t at : image->stamps) {
    image->bytes.replace(at, kova::storage::stamp_size, kova::storage::built_stamp);
  }

  std::ostringstream o;
  o << "// Made at build time by kova_storage_fresh_image from the current schema script; do not edit.\n"
    << "#include <cstddef>\n#include <span>\n#include <string_view>\n\n#include \"fresh_image.hpp\"\n\n"
    << "namespace kova::storage {\n\nnamespace {\n\n"
    << "// The file's " << image->bytes.size() << " bytes, and the literal's closing zero.\n"
    << "alignas(64) constexpr char bytes[" << image->bytes.size() + 1 << "] =\n"
    << literal(image->bytes) << ";\n\nconstexpr std::size_t stamps[] = {";
  for (std::size_t i = 0; i < image->stamps.size(); ++i) o << (i == 0 ? "" : ", ") << image->stamps[i];
  o << "};\n\n}  // namespace\n\n"
    << "BuiltImage built_fresh_image() { return {std::string_view(bytes, sizeof bytes - 1), stamps}; }\n\n"
    << "}  // namespace kova::storage\n";

  // Rewritten only on change, so that an unchanged schema does not recompile.
  const fs::path out_path = argv[1];
  const std::string text = o.str();
  if (fs::exists(out_path) && read_file(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path());
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  return out.flush() ? 0 : 1;
}
