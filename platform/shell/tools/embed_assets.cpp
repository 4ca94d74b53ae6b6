// Build-time generator: compresses every file of a UI build folder with brotli and writes a C++
// source that defines the embedded asset set, with the SHA-256 digests of the injected scripts.
//   kova_shell_embed <out.cpp> <function name> <ui folder> [injected script ...]
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string base64(const unsigned char* data, std::size_t n) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    unsigned v = data[i] << 16;
    if (i + 1 < n) v |= data[i + 1] << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < n ? t[(v >> 6) & 63] : '=';
    out += i + 2 < n ? t[v & 63] : '=';
  }
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return "'sha256-" + base64(md, len) + "'";
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(n);
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: kova_shell_embed <out.cpp> <function> <ui folder> [injected script ...]\n";
    return 2;
  }
  fs::path out_path = argv[1];
  std::string function = argv[2];
  fs::path root = argv[3];
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());

  std::ostringstream o;
  o << "// Generated at build time from the UI build folder; do not edit.\n"
    << "#include <cstdint>\n#include \"kova/shell/assets.hpp\"\n\nnamespace {\n";
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string key(1, '/');
    key += fs::relative(files[i], root).generic_string();
    keys.push_back(key);
    std::string z = compress(read_file(files[i]));
    o << "alignas(16) const std::uint8_t asset_" << i << "[] = {";
    for (std::size_t j = 0; j < z.size(); ++j) {
      if (j % 24 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(z[j])) << ",";
    }
    o << "};\n";
  }
  o << "const kova::shell::EmbeddedAsset files[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    o << "  {" << cpp_string(keys[i]) << ", asset_" << i << "},\n";
  if (files.empty()) o << "  {\"\", {}},\n";
  o << "};\n}  // namespace\n\n";
  std::string ns, name = function;
  if (auto pos = function.rfind("::"); pos != std::string::npos) {
    ns = function.substr(0, pos);
    name = function.substr(pos + 2);
  }
  if (!ns.empty()) o << "namespace " << ns << " {\n";
  o << "const kova::shell::EmbeddedAssetSet& " << name << "();\n";
  o << "const kova::shell::EmbeddedAssetSet& " << name << "() {\n"
    << "  static const kova::shell::EmbeddedAssetSet set(\n"
    << "      std::span<const kova::shell::EmbeddedAsset>(files, " << files.size() << "),\n      {";
  for (int i = 4; i < argc; ++i) o << (i > 4 ? ", " : "") << cpp_string(sha256_source(read_file(argv[i])));
  o << "},\n      {{\"/index.html\", {}}});\n  return set;\n}\n";
  if (!ns.empty()) o << "}  // namespace " << ns << "\n";

  // Rewrite only on change so that an unchanged UI does not recompile.
  std::string text = o.str();
  if (fs::exists(out_path) && read_file(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path());
  std::ofstream(out_path, std::ios::binary) << text;
  return 0;
}
