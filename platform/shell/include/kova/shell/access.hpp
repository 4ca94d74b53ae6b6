// Per-window access rule: which window labels may call which command keys.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kova::shell {

// One capability's grant of a key. Only pages of the application's own origin are granted.
struct CommandGrant {
  std::vector<std::string> window_patterns;   // globs over window labels ("main", "widget-*")
  std::vector<std::string> webview_patterns;  // globs over webview labels
};

// Glob over labels: '*' matches any run of characters (also none), every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Ordered map from command key (a command name, or "plugin:<plugin>|<operation>") to its grants.
class AccessRule {
 public:
  // Adds one grant of `key` for windows matching `window_pattern`.
  void grant(std::string_view key, std::string_view window_pattern);

  // True when the page is one of the application's own and some grant of the key matches the
  // window or the webview label; false for keys the rule does not hold.
  bool is_allowed(std::string_view key, std::string_view window_label,
                  std::string_view webview_label, bool local_origin = true) const;

  bool contains(std::string_view key) const;
  const std::vector<CommandGrant>* grants(std::string_view key) const;
  std::size_t size() const { return rules_.size(); }
  const std::map<std::string, std::vector<CommandGrant>, std::less<>>& entries() const {
    return rules_;
  }

 private:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> rules_;
};

// The shell's refusal text for a call the rule does not allow.
std::string not_allowed_text(std::string_view key);
// The shell's text for an allowed call that no handler knows.
std::string not_found_text(std::string_view key);

}  // namespace kova::shell
