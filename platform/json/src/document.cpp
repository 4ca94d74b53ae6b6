// Building the compact document from the tokenizer, and the editable forms of its nodes.
#include "document.hpp"

#include <algorithm>
#include <atomic>

#include "key_order.hpp"
#include "kova/json/writer.hpp"

namespace kova::json::detail {

// --- Nodes ---

std::uint64_t Document::next_serial() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::string_view arena_text(const Document& d, const Slot& s) { return d.text(s); }
const Slot* first_child(const Document& d, const Slot& s) { return d.child(s, 0); }
std::string_view key_text(const Document& d, const Slot& s) { return d.finished_key(s.key()); }

Value Document::node(const Slot& s) const { return ValueAccess::make(Frozen{shared_from_this(), &s}); }

Value Document::editable(const Slot& s, bool owning) const {
  // A share that does not own: the aliasing constructor with an empty owner.
  const auto child_node = [&](const Slot& c) {
    if (owning) return node(c);
    return ValueAccess::make(Frozen{std::shared_ptr<const Document>(std::shared_ptr<const void>(), this), &c});
  };
  switch (s.kind()) {
    case SlotKind::null: return Value();
    case SlotKind::false_value: return Value(false);
    case SlotKind::true_value: return Value(true);
    case SlotKind::number: return Value::number(std::string(text(s)));
    case SlotKind::string: return Value(std::string(text(s)));
    case SlotKind::array: {
      Array a;
      a.reserve(s.count());
      for (std::uint32_t i = 0; i < s.count(); ++i) a.push_back(child_node(*child(s, i)));
      return Value(std::move(a));
    }
    case SlotKind::object: {
      // Members are already in byte order of keys, each key once.
      std::vector<Member> members;
      members.reserve(s.count());
      for (std::uint32_t i = 0; i < s.count(); ++i) {
        const Slot& c = *child(s, i);
        members.push_back(Member{std::string(key_of(c)), child_node(c)});
      }
      Object o;
      ValueAccess::members(o) = std::move(members);
      return Value(std::move(o));
    }
  }
  return Value();
}

const Value& Document::held(const Slot& s) const {
  std::lock_guard lock(cache_mutex_);
  auto& entry = cache_[&s];
  if (!entry) entry = std::make_unique<Value>(editable(s, false));
  return *entry;
}

std::shared_ptr<const Document> Frozen::owning(const std::shared_ptr<const Document>& doc) {
  if (doc && doc.use_count() == 0) return doc->shared_from_this();
  return doc;
}

void write_node(Writer& w, const Document& d, const Slot& s) {
  switch (s.kind()) {
    case SlotKind::null: w.null(); return;
    case SlotKind::false_value: w.boolean(false); return;
    case SlotKind::true_value: w.boolean(true); return;
    case SlotKind::number: w.number_text(d.text(s)); return;
    case SlotKind::string: w.string(d.text(s)); return;
    case SlotKind::array:
      w.begin_array();
      for (std::uint32_t i = 0; i < s.count(); ++i) write_node(w, d, *d.child(s, i));
      w.end_array();
      return;
    case SlotKind::object:
      w.begin_object();
      for (std::uint32_t i = 0; i < s.count(); ++i) {
        const Slot& c = *d.child(s, i);
        w.key(d.key_of(c));
        write_node(w, d, c);
      }
      w.end_object();
      return;
  }
}

// --- Building ---

namespace {
// Keys are short: their length and first and last eight bytes make a good enough hash.
std::uint64_t key_hash(std::string_view key) {
  std::uint64_t head = 0, tail = 0;
  if (key.size() >= 8) {
    std::memcpy(&head, key.data(), 8);
    std::memcpy(&tail, key.data() + key.size() - 8, 8);
  } else {
    for (const char c : key) head = (head << 8) | static_cast<unsigned char>(c);
  }
  std::uint64_t h = (head ^ (tail * 0x9E3779B97F4A7C15ull) ^ key.size()) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}
}  // namespace

class DocumentBuilder {
 public:
  explicit DocumentBuilder(Tokenizer& tok) : tok_(tok), doc_(std::make_shared<Document>()) {}

  // The finished document with its root value.
  Value finish(const Slot& root) {
    doc_->root_ = root;
    doc_->key_views_.reserve(doc_->keys_.size());
    for (std::uint32_t id = 0; id < doc_->keys_.size(); ++id) doc_->key_views_.push_back(doc_->key(id));
    const Slot* at = &doc_->root_;
    return ValueAccess::make(Frozen{std::move(doc_), at});
  }

  // The id of a key, the key stored on its first appearance.
  std::expected<std::uint32_t, Error> intern(std::string_view key) {
    if (index_.empty()) index_.assign(64, 0);
    const std::size_t mask = index_.size() - 1;
    for (std::size_t i = static_cast<std::size_t>(key_hash(key)) & mask;; i = (i + 1) & mask) {
      const std::uint32_t at = index_[i];
      if (at == 0) {
        auto& keys = doc_->keys_;
        if (keys.size() + 1 >= Slot::max_keys) return std::unexpected(tok_.error("too many distinct keys"));
        const auto id = static_cast<std::uint32_t>(keys.size());
        keys.push_back(Document::KeyRef{static_cast<std::uint32_t>(doc_->key_bytes_.size()),
                                        static_cast<std::uint32_t>(key.size())});
        doc_->key_bytes_.append(key);
        plain_.push_back(std::none_of(key.begin(), key.end(), [](char c) {
          return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        }));
        index_[i] = id + 1;
        if (keys.size() * 2 > index_.size()) rehash();
        return id;
      }
      if (key_equal(doc_->key(at - 1), key)) return at - 1;
    }
  }

  // Where the prediction for the next key of an object is kept: after its previous key, or for
  // the first key, by the key under which the object itself sits (records nest by name).
  static std::size_t prediction_place(std::uint32_t previous, std::uint32_t own_key) {
    constexpr std::uint32_t none = ~std::uint32_t{0};
    if (previous != none) return (std::size_t{previous} + 1) * 2;
    return (own_key == none ? 0 : std::size_t{own_key} + 1) * 2 + 1;
  }

  // At a key's opening quote: takes the key that followed `previous` last time when the text
  // holds exactly it, without scanning or hashing. Only keys whose text needs no escape can
  // match their bytes in the input this way.
  bool take_predicted_key(std::size_t place, Tokenizer& tok, std::uint32_t& id) {
    if (place >= next_.size() || next_[place] == 0) return false;
    const std::uint32_t predicted = next_[place] - 1;
    if (!plain_[predicted]) return false;
    const std::string_view key = doc_->key(predicted);
    const std::string_view input = tok.input();
    const std::size_t at = tok.offset() + 1;
    if (at + key.size() >= input.size() || input[at + key.size()] != '"' ||
        !key_equal(input.substr(at, key.size()), key)) {
      return false;
    }
    tok.set_offset(at + key.size() + 1);
    id = predicted;
    return true;
  }

  // intern() for a key of an object: records repeat their key sequences, so the key seen last
  // time at the same place (prediction_place) is tried first.
  std::expected<std::uint32_t, Error> intern_after(std::size_t place, std::string_view key) {
    if (place < next_.size() && next_[place] != 0 && key_equal(doc_->key(next_[place] - 1), key)) {
      return next_[place] - 1;
    }
    auto id = intern(key);
    if (!id) return id;
    if (place >= next_.size()) next_.resize(place + 1, 0);
    next_[place] = *id + 1;
    return id;
  }

  // A number or string slot for the text, keeping the key bits of `target`.
  [[gnu::always_inline]] void set_text(Slot& target, SlotKind kind, std::string_view text) {
    std::uint32_t head = (target.head & ~((1u << Slot::key_shift) - 1)) | static_cast<std::uint32_t>(kind);
    if (text.size() <= Slot::inline_capacity) {
      target.payload[0] = target.payload[1] = 0;
      std::memcpy(target.payload, text.data(), text.size());
      head |= static_cast<std::uint32_t>(text.size()) << Slot::kind_bits;
    } else {
      target.payload[0] = doc_->chars_.append(text.data(), text.size());
      target.payload[1] = static_cast<std::uint32_t>(text.size());
    }
    target.head = head;
  }
  static void set_kind(Slot& target, SlotKind kind) {
    target.head = (target.head & ~((1u << Slot::key_shift) - 1)) | static_cast<std::uint32_t>(kind);
    target.payload[0] = target.payload[1] = 0;
  }
  // Stores a finished container's children and points `target` at them.
  void set_container(Slot& target, SlotKind kind, const Slot* children, std::size_t n) {
    set_kind(target, kind);
    if (n == 0) return;
    target.payload[0] = doc_->slots_.append(children, n);
    target.payload[1] = static_cast<std::uint32_t>(n);
  }

  // The members in byte order of keys with the last of each repeated key kept, as positions
  // into `first`. Arrays of records repeat a few key sequences (a record and the records inside
  // it): the order of each is worked out once.
  const std::vector<std::uint32_t>& member_order(const Slot* first, std::size_t n) {
    for (const auto& known : orders_) {
      if (known.keys.size() != n) continue;
      bool same = true;
      for (std::size_t i = 0; i < n && same; ++i) same = first[i].key() == known.keys[i];
      if (same) return known.order;
    }
    if (orders_.size() < 8) {
      orders_.emplace_back();
    } else {
      std::swap(orders_[next_order_++ % orders_.size()], orders_.back());
    }
    KnownOrder& known = orders_.back();
    known.keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) known.keys[i] = first[i].key();
    auto& order = known.order;
    const auto key = [&](std::uint32_t i) { return doc_->key(first[i].key()); };
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    bool ascending = true;
    for (std::size_t i = 1; i < n && ascending; ++i) ascending = key_less(key(i - 1), key(i));
    if (ascending) return order;
    const auto less = [&](std::uint32_t a, std::uint32_t b) {
      return first[a].key() != first[b].key() && key_less(key(a), key(b));
    };
    stable_sort_members(order.begin(), order.end(), less);
    // Of a run of equal keys, text order is kept by the stable sort: the last one wins.
    std::size_t out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && first[order[i]].key() == first[order[i + 1]].key()) continue;
      order[out++] = order[i];
    }
    order.resize(out);
    return order;
  }

  // Stores a finished object's members in byte order of keys and points `target` at them.
  void set_object(Slot& target, const Slot* first, std::size_t n) {
    set_kind(target, SlotKind::object);
    if (n == 0) return;
    const auto& order = member_order(first, n);
    Slot* out = doc_->slots_.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[i] = first[order[i]];
    target.payload[0] = doc_->slots_.last_position();
    target.payload[1] = static_cast<std::uint32_t>(order.size());
  }

 private:
  void rehash() {
    std::vector<std::uint32_t> grown(index_.size() * 2, 0);
    const std::size_t mask = grown.size() - 1;
    for (const std::uint32_t at : index_) {
      if (at == 0) continue;
      std::size_t i = static_cast<std::size_t>(key_hash(doc_->key(at - 1))) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = at;
    }
    index_ = std::move(grown);
  }

  Tokenizer& tok_;
  std::shared_ptr<Document> doc_;
  std::vector<std::uint32_t> index_;  // open addressing: key id + 1, 0 for a free place
  struct KnownOrder {
    std::vector<std::uint32_t> keys;   // a key sequence (ids in text order)
    std::vector<std::uint32_t> order;  // its members' positions in byte order of keys
  };
  std::vector<KnownOrder> orders_;
  std::size_t next_order_ = 0;
  std::vector<std::uint32_t> next_;       // per prediction place: the key id + 1 seen there last
  std::vector<bool> plain_;               // per key id: its text is its JSON text unescaped
};

namespace {
constexpr std::uint32_t no_key = ~std::uint32_t{0};
// An open container; its children sit on the builder's scratch from `start` on, and its own
// slot is the one just before them (or the root).
struct Frame {
  bool object;
  bool first;  // no member read yet
  std::size_t start;
  std::uint32_t last_key = no_key;  // the id of the member key read last
  std::uint32_t own_key = no_key;   // the key under which this object sits, if any
};
}  // namespace

// A direct descent over the tokenizer's steps (no recursion, so any nesting budget is safe),
// with the failure texts and places of Tokenizer::next().
std::expected<Value, Error> parse_document(Tokenizer& tok, bool canonical_integers, bool whole_document) {
  DocumentBuilder b(tok);
  std::vector<Frame> stack;
  std::vector<Slot> scratch;
  Slot root;

  const auto slot = [&]() -> Slot& { return stack.empty() ? root : scratch.back(); };

  int c = tok.peek_nonspace();
  for (;;) {
    // At a value's first byte (c).
    switch (c) {
      case -1: return std::unexpected(tok.peek_error("EOF while parsing a value"));
      case '{':
      case '[': {
        if (auto r = tok.enter(); !r) return std::unexpected(tok.peek_error("recursion limit exceeded"));
        tok.bump();
        const std::uint32_t own_key =
            !stack.empty() && stack.back().object ? scratch.back().key() : no_key;
        stack.push_back(Frame{c == '{', true, scratch.size(), no_key, own_key});
        break;
      }
      case '"': {
        std::string_view plain;
        if (tok.read_plain_string(plain)) {
          b.set_text(slot(), SlotKind::string, plain);
          break;
        }
        auto s = tok.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        b.set_text(slot(), SlotKind::string, *s);
        break;
      }
      case 't':
        tok.bump();
        if (auto r = tok.read_ident("rue"); !r) return std::unexpected(std::move(r.error()));
        DocumentBuilder::set_kind(slot(), SlotKind::true_value);
        break;
      case 'f':
        tok.bump();
        if (auto r = tok.read_ident("alse"); !r) return std::unexpected(std::move(r.error()));
        DocumentBuilder::set_kind(slot(), SlotKind::false_value);
        break;
      case 'n':
        tok.bump();
        if (auto r = tok.read_ident("ull"); !r) return std::unexpected(std::move(r.error()));
        DocumentBuilder::set_kind(slot(), SlotKind::null);
        break;
      default: {
        if (c != '-' && (c < '0' || c > '9')) return std::unexpected(tok.peek_error("expected value"));
        auto n = tok.read_number();
        if (!n) return std::unexpected(std::move(n.error()));
        b.set_text(slot(), SlotKind::number, canonical_integers && *n == "-0" ? std::string_view("0") : *n);
      }
    }

    // After a value (or an opening bracket): close finished containers, then find the next value.
    for (;;) {
      if (stack.empty()) {
        if (whole_document) {
          if (auto r = tok.finish(); !r) return std::unexpected(std::move(r.error()));
        }
        return b.finish(root);
      }
      Frame& f = stack.back();
      if (!f.object) {
        auto step = tok.array_step(f.first);
        if (!step) return std::unexpected(std::move(step.error()));
        c = *step;
        if (c == ']') {
          tok.bump();
          tok.leave();
          const std::size_t start = f.start;
          stack.pop_back();
          Slot own;
          b.set_container(own, SlotKind::array, scratch.data() + start, scratch.size() - start);
          scratch.resize(start);
          Slot& target = slot();
          own.head |= target.head & ~((1u << Slot::key_shift) - 1);
          target = own;
          continue;
        }
        f.first = false;
        scratch.emplace_back();
        break;
      }
      auto step = tok.object_step(f.first);
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == '}') {
        tok.bump();
        tok.leave();
        const std::size_t start = f.start;
        stack.pop_back();
        Slot own;
        b.set_object(own, scratch.data() + start, scratch.size() - start);
        scratch.resize(start);
        Slot& target = slot();
        own.head |= target.head & ~((1u << Slot::key_shift) - 1);
        target = own;
        continue;
      }
      f.first = false;
      std::uint32_t key_id;
      const std::size_t place = DocumentBuilder::prediction_place(f.last_key, f.own_key);
      if (!b.take_predicted_key(place, tok, key_id)) {
        std::string_view key;
        if (!tok.read_plain_string(key)) {
          auto k = tok.read_string();
          if (!k) return std::unexpected(std::move(k.error()));
          key = *k;
        }
        auto id = b.intern_after(place, key);
        if (!id) return std::unexpected(std::move(id.error()));
        key_id = *id;
      }
      f.last_key = key_id;
      if (auto r = tok.key_colon(); !r) return std::unexpected(std::move(r.error()));
      Slot member;
      member.head = key_id << Slot::key_shift;
      scratch.push_back(member);
      c = tok.peek_nonspace();
      break;
    }
  }
}

}  // namespace kova::json::detail
