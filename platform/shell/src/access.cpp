// Access rule lookups and the glob used by window patterns.
#include "kova/shell/access.hpp"

namespace kova::shell {

// Decides whether a page may run a command: grants are kept per command key, and a call passes
// only when it comes from a local origin and a granted pattern matches its window or webview
// label. A key without grants is refused, so nothing is open by default. The two text helpers word
// the refusals.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: enough for '*' patterns.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes in one more character and matching resumes behind it.
      // For "*ab" on "aab", the second 'a' fails against 'b', so t goes back to 1 and "ab" then
      // matches.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void AccessRule::grant(std::string_view key, std::string_view window_pattern) {
  auto it = rules_.find(key);
  if (it == rules_.end()) it = rules_.emplace(std::string(key), std::vector<CommandGrant>{}).first;
  // Repeated grants for a key add up; is_allowed needs just one match among them.
  it->second.push_back(CommandGrant{{std::string(window_pattern)}, {}});
}

bool AccessRule::is_allowed(std::string_view key, std::string_view window_label,
                            std::string_view webview_label, bool local_origin) const {
  if (!local_origin) return false;
  const auto* list = grants(key);
  if (list == nullptr) return false;
  for (const auto& g : *list) {
    for (const auto& p : g.window_patterns)
      if (glob_match(p, window_label)) return true;
    for (const auto& p : g.webview_patterns)
      if (glob_match(p, webview_label)) return true;
  }
  return false;
}

bool AccessRule::contains(std::string_view key) const { return rules_.find(key) != rules_.end(); }

const std::vector<CommandGrant>* AccessRule::grants(std::string_view key) const {
  auto it = rules_.find(key);
  return it == rules_.end() ? nullptr : &it->second;
}

std::string not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

std::string not_found_text(std::string_view key) {
  return "Command " + std::string(key) + " not found";
}

}  // namespace kova::shell
