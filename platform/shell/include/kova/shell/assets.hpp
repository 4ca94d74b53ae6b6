// The UI's files embedded in the executable (brotli streams) and how they are served.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kova::shell {

// One embedded file: its key ("/assets/index.js") and its complete brotli stream.
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> compressed;
};

class EmbeddedAssetSet {
 public:
  EmbeddedAssetSet() = default;
  EmbeddedAssetSet(std::span<const EmbeddedAsset> files, std::vector<std::string> global_script_digests,
                   std::map<std::string, std::vector<std::string>, std::less<>> document_digests);

  // The compressed bytes of the file under exactly this key.
  std::optional<std::span<const std::uint8_t>> find_asset(std::string_view key) const;
  // The global script digests followed by the digests of the document's own inline scripts.
  std::vector<std::string> csp_digests_for(std::string_view key) const;

  std::size_t size() const { return files_.size(); }
  std::vector<std::string_view> keys() const;
  const std::vector<std::string>& global_script_digests() const { return global_; }

 private:
  std::map<std::string_view, std::span<const std::uint8_t>, std::less<>> files_;
  std::vector<std::string> global_;
  std::map<std::string, std::vector<std::string>, std::less<>> documents_;
};

// A content security policy: directives written in this order, sources in their order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};
using ContentSecurityPolicy = std::vector<CspDirective>;

// "name src src; name src" form of a policy.
std::string write_policy(const ContentSecurityPolicy& policy);

// The nonce placeholders a document may carry; each is replaced by a fresh random number.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KOVA_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KOVA_STYLE_NONCE__";

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;

  const std::string* header(std::string_view name) const;
};

// Decompresses one complete brotli stream; nothing when the stream is damaged.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// Content type by the content's signature where the format has one, else by the extension.
std::string content_type_for(std::string_view key, std::string_view content);

// The key a request URL path names: query and fragment dropped, %XX escapes decoded.
std::string asset_key_from_path(std::string_view path);

// Serves one request path of the application's origin: exact key, then key + ".html", key +
// "/index.html", then "/index.html"; HTML documents get the policy header extended by their
// digests and nonces. Nothing when no candidate exists or the stream is damaged.
std::optional<HttpResponse> serve_asset(const EmbeddedAssetSet& assets, const ContentSecurityPolicy& policy,
                                        std::string_view path);

}  // namespace kova::shell
