// A web page read once into gumbo's tree: its nesting bounded before gumbo sees it, parse errors
// not recorded, every allocation of the parse owned here so that a read can be stopped midway,
// and walks of the tree with a stack of our own.
#pragma once

#include <gumbo.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"

namespace kova::provider::news::page {

// The depth browsers cap a page's tree at, counted from <html> (1) through <body> (2).
inline constexpr std::size_t kMaxDepth = 512;

// The page with every element that would open past `max_depth` unwrapped: its start and end tags
// are left out, its text and children stay where they are, so they land in the element at the
// cap. Comments, raw text (script, style, textarea, title, ...) and attribute values are copied as
// they are; the elements an ordinary page leaves open (p, li, td, option, ...) close as the HTML
// parser closes them, so ordinary pages come out byte for byte.
std::string bound_nesting(std::string_view html, std::size_t max_depth = kMaxDepth);

// When a read gives up: the request was cancelled or its time ran out.
struct StopWhen {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  async::CancellationToken token;
  bool reached() const;
};

// One parsed page. The tree lives as long as this.
class Tree {
 public:
  // None when `stop` was reached before the parse ended (or memory ran out).
  static std::optional<Tree> parse(std::string_view html, const StopWhen& stop = {});

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  const GumboNode* root() const;
  // The deepest element, counted from <html> (1).
  std::size_t depth() const;

  struct Allocations;

 private:
  Tree(std::unique_ptr<Allocations> allocations, GumboOutput* output);
  std::unique_ptr<Allocations> allocations_;
  GumboOutput* output_ = nullptr;
};

inline bool is_element(const GumboNode* n) { return n && n->type == GUMBO_NODE_ELEMENT; }
// An element or a template: a node with children of its own.
inline bool holds_children(const GumboNode* n) {
  return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE);
}
inline GumboTag tag_of(const GumboNode* n) { return is_element(n) ? n->v.element.tag : GUMBO_TAG_UNKNOWN; }
inline const GumboVector& children_of(const GumboNode* n) { return n->v.element.children; }
inline const GumboNode* child(const GumboNode* n, unsigned i) {
  return static_cast<const GumboNode*>(n->v.element.children.data[i]);
}
std::string_view attr(const GumboNode* n, const char* name);

// Every element at and under `n` in document order; `f` answers whether to go into the element's
// children.
template <class F>
void for_each_element(const GumboNode* n, F&& f) {
  if (!is_element(n)) return;
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* at = stack.back();
    stack.pop_back();
    if (!f(at)) continue;
    const auto& kids = children_of(at);
    for (unsigned i = kids.length; i > 0; --i) {
      const GumboNode* c = child(at, i - 1);
      if (is_element(c)) stack.push_back(c);
    }
  }
}

// The text of `n` and everything under it in document order, scripts, styles, noscript and
// templates left out; with `breaks`, a space before and after each br, p, div and li.
void append_text(const GumboNode* n, std::string& out, bool breaks);

}  // namespace kova::provider::news::page
