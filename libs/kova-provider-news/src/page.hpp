// A web page read once into gumbo's tree: its nesting bounded before gumbo sees it, parse errors
// not recorded, every block of the parse taken from an arena of its own under a memory budget (so
// that a read can be stopped midway and gives its memory back whole), and walks of the tree with
// a stack of our own.
#pragma once

#include <gumbo.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"

namespace kova::provider::news::page {

// The depth browsers cap a page's tree at, counted from <html> (1) through <body> (2).
inline constexpr std::size_t kMaxDepth = 512;
// The formatting elements (b, i, font, ...) one paragraph may have reopened for it: the parser
// opens every unclosed one again in each paragraph, so their number times the paragraphs is the
// tree's size. Past this many a formatting start tag is left out like an element past the cap.
inline constexpr std::size_t kMaxReopened = 16;
// The memory one page read may map: gumbo's blocks, the bounded copy and the pass's own. gumbo's
// nodes take up to 28 times a page's bytes: the densest ordinary pages within the 4 MiB body cap
// (a data table, spans, a link list, deep tables, misnested formatting, a paragraph of 600,000
// nested elements) map up to 122 MiB; a page that would take more is refused here, well within
// the memory of a reader's process.
inline constexpr std::size_t kParseBudget = std::size_t{256} << 20;

// When a read gives up: the request was cancelled or its time ran out, on the clock or in the
// CPU time this process has used (process_cpu_time), which a busy machine does not run down.
struct StopWhen {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  async::CancellationToken token;
  std::chrono::nanoseconds cpu_deadline = std::chrono::nanoseconds::max();
  bool reached() const;
};

// The CPU time this process has used so far.
std::chrono::nanoseconds process_cpu_time() noexcept;

// A StopWhen looked at once every so many steps of a loop, so that each step may ask; once
// reached it stays reached.
class StopCheck {
 public:
  explicit StopCheck(const StopWhen& stop, unsigned every = 1024) : stop_(stop), every_(every), left_(every) {}
  bool reached() {
    if (!reached_ && --left_ == 0) {
      left_ = every_;
      reached_ = stop_.reached();
    }
    return reached_;
  }
  bool was_reached() const { return reached_; }

 private:
  const StopWhen& stop_;
  unsigned every_;
  unsigned left_;
  bool reached_ = false;
};

// An element the nesting pass left out.
struct LeftOut {
  GumboTag tag = GUMBO_TAG_UNKNOWN;
  GumboNamespaceEnum ns = GUMBO_NAMESPACE_HTML;
  std::string_view start_tag;  // as written, "<" to ">", in the page given to the pass
};

// A left-out element's start or end tag, written as a comment; tags left out one after another
// share one.
struct Marker {
  std::size_t offset = 0;  // of the comment's "<" in the bounded text
  std::size_t element = 0;
  bool end = false;
};

struct Bounded {
  explicit Bounded(std::pmr::memory_resource* memory) : text(memory), left_out(memory), markers(memory) {}
  std::pmr::string text;
  std::pmr::vector<LeftOut> left_out;
  std::pmr::vector<Marker> markers;  // in the order of the text
  // Tags written as empty comments because gumbo would stop the process at them.
  std::size_t dropped = 0;
  // The pass gave up at its StopWhen: the text is not the whole page.
  bool stopped = false;
};

// The page with every element that would open past `max_depth` (and every formatting element past
// kMaxReopened) left out: its start and end tags are written as comments, its text and children
// stay where they are, so they land in the element at the cap; a table at the cap gets a cell for
// them. The pass reads the markup as the tokenizer and the tree builder read it (raw text, script
// escapes, foreign content and its integration points, tables, select, framesets, the formatting
// elements the parser reopens) and never counts fewer open elements than gumbo holds, so ordinary
// pages come out byte for byte. The duplicates of a tag's attributes (of a name the tag already
// has; the tokenizer keeps the first) are written as a space each. Its memory comes from
// `memory`, which may throw; it gives up at `stop`. Without the parser (whose table of tag
// names it reads) it reads nothing and is stopped.
Bounded bound_page(std::string_view html, std::size_t max_depth, std::pmr::memory_resource* memory,
                   const StopWhen& stop = {});

// The attributes of a start tag as the tokenizer reads them, the first of each name: names and
// values as written.
std::pmr::vector<std::pair<std::string_view, std::string_view>> start_tag_attributes(std::string_view start_tag,
                                                                                   std::pmr::memory_resource* memory);

// The text of bound_page with the default memory.
std::string bound_nesting(std::string_view html, std::size_t max_depth = kMaxDepth);

// One parsed page. The tree, and the bounded text its pieces point into, live as long as this.
class Tree {
 public:
  // None when `stop` was reached before the read ended (the nesting pass, the parse, the elements
  // put back at the cap), the read would take more than `budget` bytes, or the parser could not
  // be opened.
  static std::optional<Tree> parse(std::string_view html, const StopWhen& stop = {},
                                   std::size_t budget = kParseBudget) noexcept;

  Tree(Tree&&) noexcept;
  Tree& operator=(Tree&&) noexcept;
  ~Tree();

  const GumboNode* root() const;
  // The deepest element, counted from <html> (1).
  std::size_t depth() const;
  // The most memory the read mapped at once, in bytes.
  std::size_t memory_peak() const;

  struct Allocations;

 private:
  Tree(std::unique_ptr<Allocations> allocations, GumboOutput* output);
  std::unique_ptr<Allocations> allocations_;
  GumboOutput* output_ = nullptr;
};

// The deepest element under `root`, counted from it (1).
std::size_t depth_of(const GumboNode* root);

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
