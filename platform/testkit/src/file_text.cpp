#include "kova/testkit/file_text.hpp"

#include <fstream>
#include <iterator>

namespace kova::testkit {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
  }
  return text;
}

}  // namespace kova::testkit
