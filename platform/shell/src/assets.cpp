// Lookup, decompression, content types and the policy header of the embedded UI files.
#include "kova/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <random>

#include "kova/log/log.hpp"

namespace kova::shell {

// Turns a request path into an HTTP response from Brotli-compressed files. serve_asset drives the
// rest: it makes a key of the path, tries fallback keys, unpacks the body and picks a content
// type. For HTML it also writes fresh nonces into the body and lists the same nonces in the policy
// header, so the two must come from one pass. The asset set is filled in its constructor and only
// read by the other methods here.
EmbeddedAssetSet::EmbeddedAssetSet(std::span<const EmbeddedAsset> files,
                                   std::vector<std::string> global_script_digests,
                                   std::map<std::string, std::vector<std::string>, std::less<>> document_digests)
    : global_(std::move(global_script_digests)), documents_(std::move(document_digests)) {
  for (const auto& f : files) files_.emplace(f.key, f.compressed);
}

std::optional<std::span<const std::uint8_t>> EmbeddedAssetSet::find_asset(std::string_view key) const {
  auto it = files_.find(key);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

// Global digests come first, then the document's own; a key without an entry still gets the global
// ones.
std::vector<std::string> EmbeddedAssetSet::csp_digests_for(std::string_view key) const {
  std::vector<std::string> out = global_;
  if (auto it = documents_.find(key); it != documents_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// The result holds views of the stored keys, not copies, so it must not outlive their text.
std::vector<std::string_view> EmbeddedAssetSet::keys() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& [k, v] : files_) out.push_back(k);
  return out;
}

// Joins directives with "; " and sources with spaces, as in "img-src 'self' data:; object-src
// 'none'". An empty policy gives an empty string.
std::string write_policy(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// Names are compared byte for byte, so case matters. The pointer refers into headers and may
// dangle once that list changes. serve_asset sets the content type as a field of its own, so it is
// not found here.
const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::string out;
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  std::uint8_t buf[1 << 16];
  BrotliDecoderResult r;
  do {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    // The decoder moves next_in and avail_in itself, so each round resumes where the last one
    // stopped; only the output buffer starts afresh. All input is present from the start, so a
    // call for more input ends the loop as a failure.
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Freed before the result is judged, so the failure return below needs no clean-up.
  BrotliDecoderDestroyInstance(st);
  // A stream that ends early or carries bytes after its end is damaged.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Only the last path segment counts: "/v1.2/readme" has no extension, "/a/b.min.js" has "js".
std::string_view extension_of(std::string_view key) {
  auto slash = key.rfind('/');
  auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Folds ASCII letters only, whatever the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// The -1 lets asset_key_from_path tell a real escape from a stray '%'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string fresh_nonce() {
  // One generator per thread, seeded on first use, so threads share no state here.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen());
}

// Replaces every placeholder by its own fresh number; answers the nonces used.
std::vector<std::string> replace_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  for (auto pos = body.find(placeholder); pos != std::string::npos; pos = body.find(placeholder, pos)) {
    auto n = fresh_nonce();
    body.replace(pos, placeholder.size(), n);
    // Goes on behind the inserted number, so replaced text is not searched again.
    pos += n.size();
    nonces.push_back(std::move(n));
  }
  return nonces;
}

}  // namespace

// Leading bytes win over the extension: PNG data under "logo.jpg" is typed image/png. The
// extension decides when no signature matches.
std::string content_type_for(std::string_view key, std::string_view c) {
  auto ext = lower(extension_of(key));
  // SVG is text and is always typed by its extension.
  if (ext != "svg") {
    if (starts_with(c, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(c, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(c, "GIF87a") || starts_with(c, "GIF89a")) return "image/gif";
    // RIFF is a container shared by several formats: a size fills bytes 4 to 7 and the format name
    // follows at offset 8, hence the minimum of 12 bytes.
    if (c.size() >= 12 && starts_with(c, "RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
    if (c.size() >= 12 && starts_with(c, "RIFF") && c.substr(8, 4) == "WAVE") return "audio/x-wav";
    if (starts_with(c, "wOFF") || starts_with(c, "wOF2")) return "application/font-woff";
    // Either an ID3 tag or an MPEG frame header, whose first eleven bits are set: 0xFF 0xFB passes
    // because 0xFB & 0xE0 is 0xE0.
    if (starts_with(c, "ID3") || (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xFF &&
                                  (static_cast<unsigned char>(c[1]) & 0xE0) == 0xE0))
      return "audio/mpeg";
    if (starts_with(c, "%PDF-")) return "application/pdf";
  }
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json" || ext == "map") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  if (ext == "woff" || ext == "woff2") return "application/font-woff";
  if (ext == "wav") return "audio/x-wav";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "txt") return "text/plain";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

// "a%20b.js?v=1" becomes "/a b.js". The query is cut before decoding, so an encoded "%3F" stays
// part of the key.
std::string asset_key_from_path(std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out += '/';
  for (std::size_t i = 0; i < path.size(); ++i) {
    // An incomplete or non-hex escape is copied as it stands, so "/100%" keeps its '%'.
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]), lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips both digits; the decoded character is not decoded again, so "%2541" yields "%41".
        i += 2;
        continue;
      }
    }
    out += path[i];
  }
  return out;
}

std::optional<HttpResponse> serve_asset(const EmbeddedAssetSet& assets, const ContentSecurityPolicy& policy,
                                        std::string_view path) {
  std::string key = asset_key_from_path(path);
  // "/settings" is tried as itself, "/settings.html" and "/settings/index.html". The last entry
  // gives unknown paths the start page, so a missing file is answered with HTML while
  // "/index.html" exists.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  std::optional<std::span<const std::uint8_t>> found;
  std::string chosen;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    found = assets.find_asset(candidates[i]);
    if (found) {
      chosen = candidates[i];
      break;
    }
    if (i + 1 < std::size(candidates))
      log::debug("kova.shell", "asset_not_found", {{"path", candidates[i]}, {"fallback", candidates[i + 1]}});
  }
  if (!found) return std::nullopt;
  auto body = brotli_decompress(*found);
  // A damaged file ends the request; later candidates are not tried in its place.
  if (!body) {
    log::error("kova.shell", "asset_damaged", {{"path", chosen}});
    return std::nullopt;
  }
  HttpResponse res;
  // Typed by the key that was found, not the one asked for: "/settings" served from "/index.html"
  // is text/html.
  res.content_type = content_type_for(chosen, *body);
  if (res.content_type == "text/html") {
    // Copied per response, since the nonces differ each time and must not pile up in the shared
    // policy.
    ContentSecurityPolicy csp = policy;
    auto script_nonces = replace_nonces(*body, kScriptNoncePlaceholder);
    auto style_nonces = replace_nonces(*body, kStyleNoncePlaceholder);
    auto extend = [&](std::string_view name, const std::vector<std::string>& digests,
                      const std::vector<std::string>& nonces) {
      auto it = std::find_if(csp.begin(), csp.end(), [&](const CspDirective& d) { return d.name == name; });
      if (it == csp.end()) {
        // With nothing to add, an absent directive stays absent and the browser keeps falling back
        // to default-src.
        if (digests.empty() && nonces.empty()) return;
        csp.push_back(CspDirective{std::string(name), {}});
        // push_back may move the elements, so the iterator is taken anew.
        it = std::prev(csp.end());
      }
      auto& src = it->sources;
      if (std::find(src.begin(), src.end(), "'self'") == src.end()) src.insert(src.begin(), "'self'");
      src.insert(src.end(), digests.begin(), digests.end());
      for (const auto& n : nonces) src.push_back("'nonce-" + n + "'");
    };
    extend("script-src", assets.csp_digests_for(chosen), script_nonces);
    extend("style-src", {}, style_nonces);
    res.headers.emplace_back("Content-Security-Policy", write_policy(csp));
  }
  // Moved out last, because typing and nonce replacement above work on this text.
  res.body = std::move(*body);
  return res;
}

}  // namespace kova::shell
