// Page trees: the stoppable parse under its memory budget, the left-out elements put back at the
// cap, and the walks.
#include "page.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>

#include "kova/libgumbo/library.hpp"
#include "kova/provider/html.hpp"

namespace kova::provider::news::page {

// ---- the parse ----

bool StopWhen::reached() const {
  if (token.is_cancelled() || std::chrono::steady_clock::now() >= deadline) return true;
  return cpu_deadline != std::chrono::nanoseconds::max() && process_cpu_time() >= cpu_deadline;
}

std::chrono::nanoseconds process_cpu_time() noexcept {
  timespec now{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Every block of a parse (gumbo's, the bounded copy, the nesting pass's own) comes from mappings
// of its own, counted against the budget and unmapped whole when the tree goes, so that a parse
// left midway and a finished tree are freed alike and their memory goes back to the system. A
// freed block is kept for the next one of its size class.
struct Tree::Allocations final : std::pmr::memory_resource {
  // Blocks are 8-byte aligned, which is all gumbo's structures and the pass's containers ask for.
  struct Header {
    std::uint32_t size_class;
    std::uint32_t pages;  // for a block of its own mapping: the mapping's length in pages
  };
  static constexpr std::size_t kAlign = 8;
  static constexpr std::size_t kSmallClasses = 128;  // 8 to 1,024 bytes in steps of 8
  static constexpr std::size_t kSmallLimit = kSmallClasses * kAlign;
  static constexpr std::size_t kSteps = 4;  // then four classes to each doubling, up to kLargeFrom
  static constexpr std::size_t kLargeFrom = std::size_t{256} << 10;
  static constexpr std::size_t kClasses = kSmallClasses + 8 * kSteps;
  static constexpr std::uint32_t kOwnMapping = ~std::uint32_t{0};
  static constexpr std::size_t kChunk = std::size_t{1} << 20;

  // The clock is read once per this many blocks: every token allocates, so a stop is seen soon.
  static constexpr unsigned kCheckEvery = 256;

  explicit Allocations(std::size_t budget) : budget_(budget) {}
  Allocations(const Allocations&) = delete;
  Allocations& operator=(const Allocations&) = delete;
  ~Allocations() override {
    bounded.reset();
    for (const auto& [at, length] : chunks_) munmap(at, length);
  }

  std::optional<Bounded> bounded;
  const libgumbo::Library* gumbo = nullptr;
  const StopWhen* stop = nullptr;
  unsigned countdown = kCheckEvery;
  std::jmp_buf jump{};

  std::size_t mapped() const { return mapped_; }
  std::size_t peak() const { return peak_; }

  // A block of `size` bytes; none past the budget.
  void* take(std::size_t size) noexcept {
    const std::size_t need = size + sizeof(Header);
    if (need >= kLargeFrom) return take_own(need);
    const std::size_t cls = class_of(need);
    void* block = free_[cls];
    if (block) {
      free_[cls] = *static_cast<void**>(static_cast<void*>(static_cast<Header*>(block) + 1));
    } else {
      const std::size_t bytes = class_bytes(cls);
      if (bump_left_ < bytes) {
        void* chunk = map(kChunk);
        if (!chunk) return nullptr;
        try {
          chunks_.emplace_back(chunk, kChunk);
        } catch (...) {
          return nullptr;
        }
        bump_ = static_cast<std::byte*>(chunk);
        bump_left_ = kChunk;
      }
      block = bump_;
      bump_ += bytes;
      bump_left_ -= bytes;
      static_cast<Header*>(block)->size_class = static_cast<std::uint32_t>(cls);
    }
    return static_cast<Header*>(block) + 1;
  }

  void give(void* p) noexcept {
    if (!p) return;
    Header* h = static_cast<Header*>(p) - 1;
    if (h->size_class == kOwnMapping) {
      const auto found = std::find_if(chunks_.begin(), chunks_.end(), [&](const auto& c) { return c.first == h; });
      if (found != chunks_.end()) chunks_.erase(found);
      const std::size_t length = std::size_t{h->pages} * page_size();
      mapped_ -= length;
      munmap(h, length);
      return;
    }
    // The next free block of the class is kept where the caller's bytes were.
    *static_cast<void**>(p) = free_[h->size_class];
    free_[h->size_class] = h;
  }

 private:
  static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

  static std::size_t class_of(std::size_t need) {
    if (need <= kSmallLimit) return (need + kAlign - 1) / kAlign - 1;
    // Above, each doubling from 1,024 bytes is cut in kSteps classes.
    const std::size_t log = static_cast<std::size_t>(std::bit_width(need - 1)) - 1;  // 2^log < need <= 2^(log+1)
    const std::size_t base = std::size_t{1} << log;
    const std::size_t step = base / kSteps;
    const std::size_t sub = (need - base + step - 1) / step - 1;  // 0 .. kSteps-1
    return kSmallClasses + (log - 10) * kSteps + sub;
  }
  static std::size_t class_bytes(std::size_t cls) {
    if (cls < kSmallClasses) return (cls + 1) * kAlign;
    const std::size_t log = (cls - kSmallClasses) / kSteps + 10;
    const std::size_t sub = (cls - kSmallClasses) % kSteps;
    const std::size_t base = std::size_t{1} << log;
    return base + (sub + 1) * (base / kSteps);
  }

  void* map(std::size_t length) noexcept {
    if (mapped_ + length > budget_) return nullptr;
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return nullptr;
    mapped_ += length;
    peak_ = std::max(peak_, mapped_);
    return at;
  }

  void* take_own(std::size_t need) noexcept {
    const std::size_t page = page_size();
    const std::size_t length = (need + page - 1) / page * page;
    void* at = map(length);
    if (!at) return nullptr;
    try {
      chunks_.emplace_back(at, length);
    } catch (...) {
      munmap(at, length);
      mapped_ -= length;
      return nullptr;
    }
    auto* h = static_cast<Header*>(at);
    h->size_class = kOwnMapping;
    h->pages = static_cast<std::uint32_t>(length / page);
    return h + 1;
  }

  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = alignment <= kAlign ? take(bytes) : nullptr;
    if (!p) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t, std::size_t) override { give(p); }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::size_t budget_;
  std::size_t mapped_ = 0;
  std::size_t peak_ = 0;
  std::vector<std::pair<void*, std::size_t>> chunks_;
  std::array<void*, kClasses> free_{};
  std::byte* bump_ = nullptr;
  std::size_t bump_left_ = 0;
};

namespace {

void* allocate(void* userdata, std::size_t size) {
  auto* a = static_cast<Tree::Allocations*>(userdata);
  if (a->stop && --a->countdown == 0) {
    a->countdown = Tree::Allocations::kCheckEvery;
    if (a->stop->reached()) std::longjmp(a->jump, 1);
  }
  void* block = a->take(size);
  // gumbo does not check for a failed allocation: past the budget the parse ends here instead.
  if (!block) std::longjmp(a->jump, 1);
  return block;
}

void deallocate(void* userdata, void* block) { static_cast<Tree::Allocations*>(userdata)->give(block); }

// A stop jumps back here from the allocator over gumbo's own frames, which hold nothing to
// unwind; this frame holds no object with a destructor either. Every block gumbo had is in
// `a` and goes with it.
GumboOutput* parse_until_stopped(Tree::Allocations& a, const GumboOptions& options, const std::pmr::string& bytes) {
  if (setjmp(a.jump) != 0) return nullptr;
  return a.gumbo->parse_with_options(&options, bytes.data(), bytes.size());
}

bool holds_text(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA ||
         n->type == GUMBO_NODE_COMMENT;
}

// A copy of `text` with a terminating NUL, in the parse's memory.
char* copy_text(Tree::Allocations& a, std::string_view text) {
  auto* at = static_cast<char*>(a.take(text.size() + 1));
  if (!at) return nullptr;
  std::memcpy(at, text.data(), text.size());
  at[text.size()] = '\0';
  return at;
}

bool set_children(Tree::Allocations& a, GumboNode* parent, std::span<GumboNode* const> kids) {
  GumboVector& v = parent->v.element.children;
  if (kids.size() > v.capacity) {
    void* data = a.take(kids.size() * sizeof(void*));
    if (!data) return false;
    v.data = static_cast<void**>(data);
    v.capacity = static_cast<unsigned>(kids.size());
  }
  for (std::size_t i = 0; i < kids.size(); ++i) {
    v.data[i] = kids[i];
    kids[i]->parent = parent;
    kids[i]->index_within_parent = i;
  }
  v.length = static_cast<unsigned>(kids.size());
  return true;
}

// The element a nesting pass left out, as gumbo would have built it from its start tag.
GumboNode* left_out_element(Tree::Allocations& a, const LeftOut& e, const GumboSourcePosition& at) {
  auto* n = static_cast<GumboNode*>(a.take(sizeof(GumboNode)));
  if (!n) return nullptr;
  std::memset(n, 0, sizeof(GumboNode));
  n->type = GUMBO_NODE_ELEMENT;
  n->parse_flags = GUMBO_INSERTION_NORMAL;
  GumboElement& el = n->v.element;
  el.tag = e.tag;
  el.tag_namespace = e.ns;
  el.original_tag = *a.gumbo->empty_string;
  el.original_end_tag = *a.gumbo->empty_string;
  if (e.tag == GUMBO_TAG_UNKNOWN) {
    // Its name is read from its start tag.
    const char* copy = copy_text(a, e.start_tag);
    if (!copy) return nullptr;
    el.original_tag = GumboStringPiece{copy, e.start_tag.size()};
  }
  el.start_pos = el.end_pos = at;
  const auto attributes = start_tag_attributes(e.start_tag, &a);
  if (attributes.empty()) return n;
  void* data = a.take(attributes.size() * sizeof(void*));
  if (!data) return nullptr;
  el.attributes.data = static_cast<void**>(data);
  el.attributes.capacity = static_cast<unsigned>(attributes.size());
  for (const auto& [name, raw] : attributes) {
    auto* at = static_cast<GumboAttribute*>(a.take(sizeof(GumboAttribute)));
    if (!at) return nullptr;
    std::memset(at, 0, sizeof(GumboAttribute));
    at->attr_namespace = GUMBO_ATTR_NAMESPACE_NONE;
    char* lower_name = copy_text(a, name);
    at->value = copy_text(a, html::decode_entities(raw));
    if (!lower_name || !at->value) return nullptr;
    for (char* c = lower_name; *c; ++c) *c = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    at->name = lower_name;
    at->original_name = GumboStringPiece{at->name, name.size()};
    at->original_value = *a.gumbo->empty_string;
    at->name_start = at->name_end = at->value_start = at->value_end = el.start_pos;
    el.attributes.data[el.attributes.length++] = at;
  }
  return n;
}

bool is_void_element(const LeftOut& e) {
  if (e.ns != GUMBO_NAMESPACE_HTML) return false;
  switch (e.tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_EMBED:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_INPUT:
    case GUMBO_TAG_WBR: return true;
    default: return false;
  }
}

// The elements the nesting pass left out, put back where their start tags stood, beside what is
// already there (at the cap, in document order); the text up to each one's end tag goes into it.
// False when the memory or the time ran out.
bool attach_left_out(Tree::Allocations& a, GumboNode* root, StopCheck& stop) {
  const auto& markers = a.bounded->markers;
  const auto& left_out = a.bounded->left_out;
  // The first of the tags a comment stands for; none for the page's own comments.
  auto marker_of = [&](const GumboNode* n) -> const Marker* {
    if (n->type != GUMBO_NODE_COMMENT) return nullptr;
    const std::size_t offset = n->v.text.start_pos.offset;
    const auto found = std::lower_bound(markers.begin(), markers.end(), offset,
                                        [](const Marker& m, std::size_t o) { return m.offset < o; });
    return found != markers.end() && found->offset == offset ? &*found : nullptr;
  };
  // The walks' own containers come from the parse's memory too, under its budget.
  std::pmr::vector<GumboNode*> walk({root}, &a);
  std::pmr::vector<GumboNode*> parents(&a);
  while (!walk.empty()) {
    if (stop.reached()) return false;
    GumboNode* n = walk.back();
    walk.pop_back();
    const GumboVector& kids = n->v.element.children;
    bool marked = false;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* c = static_cast<GumboNode*>(kids.data[i]);
      if (holds_children(c)) walk.push_back(c);
      marked = marked || marker_of(c) != nullptr;
    }
    if (marked) parents.push_back(n);
  }
  // A left-out element is made once it is known to hold something: one that holds no text and
  // has no attributes (the wrappers of a deep page) is not made at all.
  struct Collecting {
    std::size_t index;       // of the left-out element
    GumboSourcePosition at;  // of the comment standing for its start tag
    std::size_t slot;        // its place among the parent's children
    std::size_t texts_from;  // its text in `texts`, up to the next open one's
  };
  // Where each left-out element stands in `open` while its start tag's parent is read: an end tag
  // finds its element at once, however many are open or were closed before it.
  constexpr std::size_t kNotOpen = ~std::size_t{0};
  std::pmr::vector<std::size_t> open_at(left_out.size(), kNotOpen, &a);
  for (GumboNode* p : parents) {
    const GumboVector& kids = p->v.element.children;
    std::pmr::vector<GumboNode*> kept(&a);
    std::pmr::vector<Collecting> open(&a);
    // Text goes to the innermost open one, and the ones opened inside an element close with it or
    // before it: the text of each lies in one stretch.
    std::pmr::vector<GumboNode*> texts(&a);
    auto close_from = [&](std::size_t from) {
      if (from >= open.size()) return true;
      for (std::size_t k = from; k < open.size(); ++k) {
        if (stop.reached()) return false;
        open_at[open[k].index] = kNotOpen;
        const std::size_t texts_to = k + 1 < open.size() ? open[k + 1].texts_from : texts.size();
        const std::span<GumboNode* const> own(texts.data() + open[k].texts_from, texts_to - open[k].texts_from);
        const LeftOut& e = left_out[open[k].index];
        if (own.empty() && start_tag_attributes(e.start_tag, &a).empty()) continue;
        GumboNode* made = left_out_element(a, e, open[k].at);
        if (!made || !set_children(a, made, own)) return false;
        kept[open[k].slot] = made;
      }
      texts.resize(open[from].texts_from);
      open.resize(from);
      return true;
    };
    for (unsigned i = 0; i < kids.length; ++i) {
      if (stop.reached()) return false;
      auto* c = static_cast<GumboNode*>(kids.data[i]);
      const Marker* m = marker_of(c);
      if (!m) {
        if (!open.empty() && holds_text(c)) {
          texts.push_back(c);
        } else {
          kept.push_back(c);
        }
        continue;
      }
      for (; m != markers.data() + markers.size() && m->offset == c->v.text.start_pos.offset; ++m) {
        if (m->end) {
          // It closes the ones opened inside it too.
          const std::size_t at = open_at[m->element];
          if (at != kNotOpen && !close_from(at)) return false;
          continue;
        }
        open_at[m->element] = open.size();
        open.push_back({m->element, c->v.text.start_pos, kept.size(), texts.size()});
        kept.push_back(nullptr);
        if (is_void_element(left_out[m->element]) && !close_from(open.size() - 1)) return false;
      }
      // The comment's memory serves the elements made next.
      a.give(const_cast<char*>(c->v.text.text));
      a.give(c);
    }
    if (!close_from(0)) return false;
    std::erase(kept, nullptr);
    if (!set_children(a, p, kept)) return false;
  }
  return true;
}

// Elements gumbo itself nests past the cap (where the nesting pass keeps fewer open than gumbo
// does) are attached at the cap: the element just above it takes all its descendants as
// children, in document order. False when the memory or the time ran out.
bool flatten_past(Tree::Allocations& a, GumboNode* root, std::size_t max_depth, StopCheck& stop) {
  std::pmr::vector<std::pair<GumboNode*, std::size_t>> stack({{root, 1}}, &a);
  std::pmr::vector<GumboNode*> below(&a);
  while (!stack.empty()) {
    if (stop.reached()) return false;
    auto [n, depth] = stack.back();
    stack.pop_back();
    GumboVector& kids = n->v.element.children;
    if (depth + 1 < max_depth) {
      for (unsigned i = kids.length; i > 0; --i) {
        auto* c = static_cast<GumboNode*>(kids.data[i - 1]);
        if (holds_children(c)) stack.emplace_back(c, depth + 1);
      }
      continue;
    }
    bool deeper = false;
    for (unsigned i = 0; i < kids.length && !deeper; ++i) {
      const auto* c = static_cast<const GumboNode*>(kids.data[i]);
      if (!holds_children(c)) continue;
      for (unsigned k = 0; k < c->v.element.children.length && !deeper; ++k) {
        deeper = holds_children(static_cast<const GumboNode*>(c->v.element.children.data[k]));
      }
    }
    if (!deeper) continue;
    below.clear();
    std::pmr::vector<GumboNode*> walk(&a);
    for (unsigned i = kids.length; i > 0; --i) walk.push_back(static_cast<GumboNode*>(kids.data[i - 1]));
    while (!walk.empty()) {
      if (stop.reached()) return false;
      GumboNode* d = walk.back();
      walk.pop_back();
      below.push_back(d);
      if (!holds_children(d)) continue;
      GumboVector& sub = d->v.element.children;
      for (unsigned i = sub.length; i > 0; --i) walk.push_back(static_cast<GumboNode*>(sub.data[i - 1]));
      sub.length = 0;  // the array stays with the allocations
    }
    if (!set_children(a, n, below)) return false;
  }
  return true;
}

}  // namespace

std::optional<Tree> Tree::parse(std::string_view html, const StopWhen& stop, std::size_t budget) noexcept {
  // Past the budget the arena throws (in the nesting pass and while elements are put back) or
  // ends gumbo's parse; the read's own containers may throw as well. Each is a page not read.
  // Without the parser no page is read (the reader process does not start without it).
  const auto& gumbo = libgumbo::load();
  if (!gumbo) return std::nullopt;
  try {
    auto a = std::make_unique<Allocations>(budget);
    a->gumbo = *gumbo;
    a->bounded.emplace(bound_page(html, kMaxDepth, a.get(), stop));
    if (a->bounded->stopped) return std::nullopt;
    GumboOptions options = *a->gumbo->default_options;
    options.allocator = &allocate;
    options.deallocator = &deallocate;
    options.userdata = a.get();
    // Parse errors are not read, and each one recorded copies the open elements. The duplicate
    // attributes gumbo then reads wrongly (and slowly) are taken out by the nesting pass.
    options.max_errors = 0;
    a->stop = &stop;
    GumboOutput* output = parse_until_stopped(*a, options, a->bounded->text);
    a->stop = nullptr;
    if (!output) return std::nullopt;
    if (holds_children(output->root)) {
      StopCheck check(stop);
      if (!a->bounded->markers.empty() && !attach_left_out(*a, output->root, check)) return std::nullopt;
      if (!flatten_past(*a, output->root, kMaxDepth, check)) return std::nullopt;
    }
    return Tree(std::move(a), output);
  } catch (...) {
    return std::nullopt;
  }
}

Tree::Tree(std::unique_ptr<Allocations> allocations, GumboOutput* output)
    : allocations_(std::move(allocations)), output_(output) {}
Tree::Tree(Tree&&) noexcept = default;
Tree& Tree::operator=(Tree&&) noexcept = default;
Tree::~Tree() = default;

const GumboNode* Tree::root() const { return output_ ? output_->root : nullptr; }

std::size_t Tree::depth() const { return depth_of(root()); }

std::size_t Tree::memory_peak() const { return allocations_->peak(); }

std::size_t depth_of(const GumboNode* root) {
  std::size_t deepest = 0;
  if (!holds_children(root)) return 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{root, 1}};
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    const auto& kids = children_of(n);
    for (unsigned i = 0; i < kids.length; ++i) {
      if (holds_children(child(n, i))) stack.emplace_back(child(n, i), depth + 1);
    }
  }
  return deepest;
}

// ---- walks ----

std::string_view attr(const GumboNode* n, const char* name) {
  if (!is_element(n)) return {};
  // A tree is only had from the parser, which is open then.
  const auto& gumbo = libgumbo::load();
  if (!gumbo) return {};
  const GumboAttribute* a = (*gumbo)->get_attribute(&n->v.element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view{};
}

void append_text(const GumboNode* n, std::string& out, bool breaks) {
  // A null entry stands for the space after a breaking element's children.
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* at = stack.back();
    stack.pop_back();
    if (!at) {
      out.push_back(' ');
      continue;
    }
    if (at->type == GUMBO_NODE_TEXT || at->type == GUMBO_NODE_WHITESPACE || at->type == GUMBO_NODE_CDATA) {
      out.append(at->v.text.text);
      continue;
    }
    if (!is_element(at)) continue;
    const GumboTag t = at->v.element.tag;
    if (t == GUMBO_TAG_SCRIPT || t == GUMBO_TAG_STYLE || t == GUMBO_TAG_NOSCRIPT || t == GUMBO_TAG_TEMPLATE) continue;
    const bool spaced =
        breaks && (t == GUMBO_TAG_BR || t == GUMBO_TAG_P || t == GUMBO_TAG_DIV || t == GUMBO_TAG_LI);
    if (spaced) {
      out.push_back(' ');
      stack.push_back(nullptr);
    }
    const auto& kids = children_of(at);
    for (unsigned i = kids.length; i > 0; --i) stack.push_back(child(at, i - 1));
  }
}

}  // namespace kova::provider::news::page
