// The kernel registry and the reply slots of completion and inspection.
#include "python/kernel_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "python/kernel_pump.hpp"

namespace kova::app::python {

// Keeps one kernel entry per widget and pairs each question put to a kernel with its answer. An
// asker gets an id and a slot from register_waiter and waits on the slot; deliver looks the id up,
// takes the slot out of pending_ and fills it, while remove_waiter takes it out and closes it.
// Kernels, pending questions and start locks each have their own mutex. Slots are filled and
// closed after pending_mu_ is released.
void KernelStatusRecord::set_state(domain::KernelState state) {
  std::lock_guard lock(state_mu_);
  state_ = state;
}
void KernelStatusRecord::set_python_version(std::string version) {
  std::lock_guard lock(version_mu_);
  python_version_ = std::move(version);
}
domain::KernelState KernelStatusRecord::state() const {
  std::lock_guard lock(state_mu_);
  return state_;
}
std::optional<std::string> KernelStatusRecord::python_version() const {
  std::lock_guard lock(version_mu_);
  return python_version_;
}

// Not one snapshot: the state may change between the reads. Memory stays empty when the supervisor
// has no figure to give.
domain::KernelStatus KernelEntry::status() const {
  domain::KernelStatus out;
  if (auto memory = supervisor->memory_usage()) out.memory = domain::KernelMemory{memory->rss_bytes, memory->total_physical_bytes};
  out.running = supervisor->is_running();
  out.state = record.state();
  out.python_version = record.python_version();
  return out;
}

// The first reply wins; a second one is refused just as one after close is.
bool ReplySlot::fill(KernelReply reply) {
  std::lock_guard lock(mu_);
  if (closed_ || reply_) return false;
  reply_ = std::move(reply);
  notify_.notify_one();
  return true;
}

void ReplySlot::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  notify_.notify_one();
}

// Meant to be awaited once per slot: the reply is moved out, yet the optional stays engaged, so a
// later fill is still refused.
async::Task<std::optional<KernelReply>> ReplySlot::wait(std::chrono::milliseconds limit) {
  // Fixed once, before the loop, so that a wake-up without a reply does not lengthen the wait.
  const auto deadline = async::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Looked at before closed_, so a reply that came in ahead of the close is still handed over.
      if (reply_) co_return std::move(reply_);
      if (closed_) co_return std::nullopt;
    }
    auto woken = co_await async::with_deadline(notify_.notified(), deadline);
    if (!woken) {
      std::lock_guard lock(mu_);
      // A reply may land between the deadline and this lock; it is returned rather than lost.
      if (reply_) co_return std::move(reply_);
      co_return std::nullopt;
    }
  }
}

bool HostCallBudget::take(std::size_t cost) {
  std::lock_guard lock(mu_);
  // Compares with the room left instead of adding, so nothing overflows. With a limit of 100 and
  // 90 held, a cost of 20 exceeds the 10 left and is refused. A lone call of 150 is taken, and min
  // then makes the room 0 instead of wrapping below it.
  if (calls_ > 0 && cost > limit_ - std::min(bytes_, limit_)) return false;
  ++calls_;
  bytes_ += cost;
  return true;
}

// Expects the cost that take accepted; a larger one is clamped so that the total stops at zero.
void HostCallBudget::give_back(std::size_t cost) {
  std::lock_guard lock(mu_);
  if (calls_ > 0) --calls_;
  bytes_ -= std::min(bytes_, cost);
}

std::size_t HostCallBudget::outstanding() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

KernelRegistry::KernelRegistry() = default;
KernelRegistry::~KernelRegistry() = default;

std::shared_ptr<KernelEntry> KernelRegistry::get(const std::string& widget_id) const {
  std::lock_guard lock(kernels_mu_);
  auto it = kernels_.find(widget_id);
  return it == kernels_.end() ? nullptr : it->second;
}

std::shared_ptr<KernelEntry> KernelRegistry::insert(const std::string& widget_id, std::shared_ptr<KernelEntry> entry) {
  std::lock_guard lock(kernels_mu_);
  auto& slot = kernels_[widget_id];
  // After the swap the parameter holds the former entry, or null for a new id, and it is handed
  // back to the caller.
  std::swap(slot, entry);
  return entry;
}

std::shared_ptr<KernelEntry> KernelRegistry::remove(const std::string& widget_id) {
  std::lock_guard lock(kernels_mu_);
  auto it = kernels_.find(widget_id);
  if (it == kernels_.end()) return nullptr;
  auto out = std::move(it->second);
  kernels_.erase(it);
  return out;
}

// Lets the cleanup of an old kernel run late: if the widget has been given a newer entry
// meanwhile, that one stays.
bool KernelRegistry::remove_if_same(const std::string& widget_id, const std::shared_ptr<KernelEntry>& entry) {
  std::lock_guard lock(kernels_mu_);
  auto it = kernels_.find(widget_id);
  if (it == kernels_.end() || it->second != entry) return false;
  kernels_.erase(it);
  return true;
}

std::vector<std::shared_ptr<KernelEntry>> KernelRegistry::take_all() {
  std::unordered_map<std::string, std::shared_ptr<KernelEntry>> all;
  {
    std::lock_guard lock(kernels_mu_);
    // The map is emptied in one step, so an entry inserted afterwards is not part of this result.
    all.swap(kernels_);
  }
  std::vector<std::shared_ptr<KernelEntry>> out;
  out.reserve(all.size());
  for (auto& [id, entry] : all) out.push_back(std::move(entry));
  return out;
}

std::size_t KernelRegistry::size() const {
  std::lock_guard lock(kernels_mu_);
  return kernels_.size();
}

// Call it before the question goes out, since a reply whose id is not yet in pending_ is dropped.
std::pair<std::string, std::shared_ptr<ReplySlot>> KernelRegistry::register_waiter(const KernelEntry& asked) {
  const std::uint64_t n = next_request_id_.fetch_add(1);
  std::string id = "ask-" + std::to_string(n);
  auto slot = std::make_shared<ReplySlot>();
  std::shared_ptr<ReplySlot> displaced;
  {
    std::lock_guard lock(pending_mu_);
    auto& place = pending_[id];
    displaced = std::exchange(place.slot, slot);
    place.asked = &asked;
    // Stored while the lock is held, so that two changes cannot leave their counts in the wrong
    // order.
    waiting_.store(pending_.size(), std::memory_order_release);
  }
  if (displaced) displaced->close();
  return {std::move(id), std::move(slot)};
}

void KernelRegistry::remove_waiter(const std::string& request_id) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(request_id);
    // The usual case after a delivered reply: deliver has already taken the id out.
    if (it == pending_.end()) return;
    slot = std::move(it->second.slot);
    pending_.erase(it);
    waiting_.store(pending_.size(), std::memory_order_release);
  }
  slot->close();
}

// True only for the moment of the call; deliver looks the id up again.
bool KernelRegistry::awaits(const KernelEntry& from, const std::string& request_id) {
  std::lock_guard lock(pending_mu_);
  auto it = pending_.find(request_id);
  return it != pending_.end() && it->second.asked == &from;
}

bool KernelRegistry::deliver(const KernelEntry& from, const std::string& request_id, KernelReply reply,
                             KernelOutputWarnings* warnings) {
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(request_id);
    if (it == pending_.end()) return false;
    if (it->second.asked == &from) {
      // Taken out under the lock, so a second reply with the same id finds no waiter.
      slot = std::move(it->second.slot);
      pending_.erase(it);
      waiting_.store(pending_.size(), std::memory_order_release);
    }
  }
  // An unknown id has returned above, so an empty slot here means that another kernel was asked.
  if (!slot) {
    // Ids are easy to guess: a kernel answering another's question must not fill it. The id is
    // the kernel's text, so only its length is told.
    const bool completion = std::holds_alternative<CompletionReply>(reply);
    const std::string fields = fmt::format("id_bytes={}", request_id.size());
    if (warnings) {
      using Kind = KernelOutputWarnings::Kind;
      warnings->dropped(completion ? Kind::CompletionToAnother : Kind::InspectionToAnother, fields);
    } else {
      log::write_line(log::Level::Warn, "kova.python",
                      fmt::format("event=kernel_reply_dropped reason=asked_another_kernel kind={} {}",
                                  completion ? "completion" : "inspection", fields));
    }
    return false;
  }
  return slot->fill(std::move(reply));
}

// The caller must keep the returned pointer for as long as it holds or awaits the lock. The map
// holds only a weak reference, and once that expires the next start gets a new mutex.
std::shared_ptr<async::Mutex<>> KernelRegistry::start_lock(const std::string& widget_id) {
  std::lock_guard lock(start_mu_);
  // Locks of widgets nobody starts any more go with their last user.
  std::erase_if(start_locks_, [](const auto& kv) { return kv.second.expired(); });
  auto& weak = start_locks_[widget_id];
  if (auto held = weak.lock()) return held;
  auto made = std::make_shared<async::Mutex<>>();
  weak = made;
  return made;
}

KernelRegistry& kernel_registry(AppState& state) {
  if (const auto* held = state.kernel_registry_slot().get()) return **held;
  return *state.kernel_registry_slot().offer(std::make_shared<KernelRegistry>());
}

async::Task<void> stop_all_kernels(AppState& state) {
  // Emptying the registry first means that lookups no longer find these kernels while they shut
  // down.
  auto entries = kernel_registry(state).take_all();
  for (auto& entry : entries) {
    co_await entry->supervisor->shutdown();
    entry->record.set_state(domain::KernelState::Shutdown);
  }
}

}  // namespace kova::app::python
