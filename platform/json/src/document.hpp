// The compact form of a parsed document: 12-byte slots in chunks, texts in a character arena,
// keys held once per document. Built once by parse() and never changed afterwards, so any
// number of Values (and threads) may share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kova/json/error.hpp"
#include "kova/json/node.hpp"
#include "kova/json/tokenizer.hpp"
#include "kova/json/value.hpp"

namespace kova::json {

class Writer;

namespace detail {

// Storage indexed by 32-bit positions in chunks of 2^Shift items. Only the last chunk grows
// (while the document is built, nothing points into it); a run longer than a chunk gets an
// allocation of its own spanning several table entries. No run straddles two chunks.
template <class T, unsigned Shift>
class ChunkStore {
 public:
  static constexpr std::uint32_t chunk = std::uint32_t{1} << Shift;

  // Appends n items (n > 0) and answers the position of the first.
  std::uint32_t append(const T* items, std::size_t n) {
    T* at = reserve(n);
    std::memcpy(static_cast<void*>(at), items, n * sizeof(T));
    return last_;
  }
  // Room for n contiguous items; their position is last_position().
  T* reserve(std::size_t n) {
    if (n > chunk) return reserve_large(n);
    if (table_.empty() || used_ + n > chunk) open_chunk();
    if (used_ + n > capacity_) grow(used_ + n);
    last_ = base_ + static_cast<std::uint32_t>(used_);
    T* at = table_.back() + used_;
    used_ += n;
    return at;
  }
  std::uint32_t last_position() const { return last_; }
  const T* at(std::uint32_t position) const { return table_[position >> Shift] + (position & (chunk - 1)); }
  std::size_t bytes() const { return held_ * sizeof(T); }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete(static_cast<void*>(p)); }
  };
  static T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }

  void open_chunk() {
    base_ = static_cast<std::uint32_t>(table_.size()) << Shift;
    table_.push_back(nullptr);
    owned_.emplace_back();
    used_ = 0;
    capacity_ = 0;
  }
  // The first chunk doubles from a small start, so that small documents stay small; a document
  // that needs a second chunk is large, and its later chunks are taken whole.
  void grow(std::size_t need) {
    std::size_t cap = table_.size() > 1 ? chunk : capacity_ == 0 ? (std::size_t{256} / sizeof(T) + 1) : capacity_ * 2;
    while (cap < need) cap *= 2;
    if (cap > chunk) cap = chunk;
    T* p = allocate(cap);
    if (used_ != 0) std::memcpy(static_cast<void*>(p), table_.back(), used_ * sizeof(T));
    owned_.back().reset(p);
    table_.back() = p;
    held_ += cap - capacity_;
    capacity_ = cap;
  }
  T* reserve_large(std::size_t n) {
    T* p = allocate(n);
    const std::uint32_t first = static_cast<std::uint32_t>(table_.size()) << Shift;
    for (std::size_t off = 0; off < n; off += chunk) table_.push_back(p + off);
    owned_.emplace_back(p);
    held_ += n;
    // The next small run opens a fresh chunk.
    used_ = chunk;
    capacity_ = chunk;
    last_ = first;
    return p;
  }

  std::vector<T*> table_;
  std::vector<std::unique_ptr<T, Free>> owned_;
  std::uint32_t base_ = 0;
  std::uint32_t last_ = 0;
  std::size_t used_ = 0;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

class Document : public std::enable_shared_from_this<Document> {
 public:
  const Slot& root() const { return root_; }
  const Slot* child(const Slot& container, std::uint32_t i) const { return slots_.at(container.first() + i); }
  std::string_view key(std::uint32_t id) const {
    const KeyRef& k = keys_[id];
    return {key_bytes_.data() + k.offset, k.length};
  }
  std::string_view key_of(const Slot& s) const { return key(s.key()); }
  // key() of a finished document, one step shorter.
  std::string_view finished_key(std::uint32_t id) const { return key_views_[id]; }
  // Different for every document made in this process (memos keyed by it never see an old
  // document again at the same address).
  std::uint64_t serial() const { return serial_; }
  // The text of a number or string slot.
  std::string_view text(const Slot& s) const {
    if (s.inline_text()) return {reinterpret_cast<const char*>(s.payload), s.inline_length()};
    return {chars_.at(s.payload[0]), s.payload[1]};
  }

  // The editable form of a node (containers hold nodes), made once on first use.
  const Value& held(const Slot& s) const;
  // A Value for a node of this document (owning a share of it).
  Value node(const Slot& s) const;
  // The node's editable form: containers hold their children as nodes, owning a share of the
  // document or (for the document's own cache) not.
  Value editable(const Slot& s, bool owning = true) const;

  // Object member lookup in a node's sorted members.
  const Slot* find(const Slot& object, std::string_view key) const;

 private:
  friend class DocumentBuilder;
  struct KeyRef {
    std::uint32_t offset;
    std::uint32_t length;
  };

  Slot root_;
  ChunkStore<Slot, 12> slots_;
  ChunkStore<char, 16> chars_;
  std::string key_bytes_;
  std::vector<KeyRef> keys_;
  std::vector<std::string_view> key_views_;  // made when the document is finished
  std::uint64_t serial_ = next_serial();

  static std::uint64_t next_serial();

  mutable std::mutex cache_mutex_;
  mutable std::unordered_map<const Slot*, std::unique_ptr<Value>> cache_;
};

// Access to Value's and Object's insides for this component's sources.
struct ValueAccess {
  static const Frozen* frozen(const Value& v) { return std::get_if<Frozen>(&v.data_); }
  static Value make(Frozen f) { return Value(std::move(f)); }
  static std::vector<Member>& members(Object& o) { return o.members_; }
};

// One value from the tokenizer's place into the compact form (parse(), and free values on the
// text road). A whole document must hold only whitespace after it; otherwise the tokenizer
// stops right after the value.
std::expected<Value, Error> parse_document(Tokenizer& tok, bool canonical_integers, bool whole_document);
// Writes a document node.
void write_node(Writer& w, const Document& d, const Slot& s);

}  // namespace detail
}  // namespace kova::json
