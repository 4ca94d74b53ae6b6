// The bridge's token registry: random bearer tokens by widget, wiped when they leave.
#include <sodium.h>

#include <array>
#include <iterator>

#include "kova/mcp/bridge.hpp"

namespace kova::mcp {
namespace {

// Keeps a map from token to widget id in which a widget holds at most one token: registering first
// drops the widget's earlier entries, then inserts the new one. Lookups go from token to widget,
// while removal by widget has to walk the whole map. The registry's methods take mu_ themselves,
// but erase_widget_locked expects its caller to hold it already. Entries are taken out as nodes
// because a node gives mutable access to its key, so the characters can be zeroed before their
// memory is freed.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

std::string random_token() {
  ensure_sodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  // The high half of a byte comes first, so 0xa7 becomes "a7" and 32 bytes give 64 lower-case
  // digits.
  for (unsigned char b : bytes) {
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 0x0f]);
  }
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

TokenRegistry::~TokenRegistry() {
  std::lock_guard lock(mu_);
  while (!widgets_by_token_.empty()) {
    auto node = widgets_by_token_.extract(widgets_by_token_.begin());
    wipe(node.key());
  }
}

void TokenRegistry::erase_widget_locked(std::string_view widget_id, bool& removed) {
  for (auto it = widgets_by_token_.begin(); it != widgets_by_token_.end();) {
    if (it->second == widget_id) {
      // The successor is taken first, since extract invalidates the iterator it is given.
      auto next = std::next(it);
      auto node = widgets_by_token_.extract(it);
      wipe(node.key());
      removed = true;
      it = next;
    } else {
      ++it;
    }
  }
}

std::string TokenRegistry::register_token(std::string_view widget_id) {
  std::string token = random_token();
  std::lock_guard lock(mu_);
  bool removed = false;
  erase_widget_locked(widget_id, removed);
  widgets_by_token_.insert_or_assign(token, std::string(widget_id));
  return token;
}

std::optional<std::string> TokenRegistry::find_registered(std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = widgets_by_token_.find(token);
  if (it == widgets_by_token_.end()) return std::nullopt;
  return it->second;
}

bool TokenRegistry::revoke_token(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = widgets_by_token_.find(token);
  if (it == widgets_by_token_.end()) return false;
  auto node = widgets_by_token_.extract(it);
  wipe(node.key());
  return true;
}

bool TokenRegistry::revoke(std::string_view widget_id) {
  std::lock_guard lock(mu_);
  bool removed = false;
  erase_widget_locked(widget_id, removed);
  return removed;
}

std::size_t TokenRegistry::size() const {
  std::lock_guard lock(mu_);
  return widgets_by_token_.size();
}

}  // namespace kova::mcp
