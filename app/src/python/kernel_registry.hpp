// Which widget runs which Python kernel, and the questions (completion, inspection) waiting for
// a kernel's answer. Every lock here is held for one map operation or one field, never across a
// wait or a call into a kernel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/notify.hpp"
#include "kova/domain/python.hpp"
#include "kova/python/supervisor.hpp"


namespace kova::app {
class AppState;
}

namespace kova::app::python {

using kova::python::supervisor::KernelSupervisor;

class KernelOutputWarnings;

// What a kernel last said about itself.
class KernelStatusRecord {
 public:
  void set_state(domain::KernelState state);
  void set_python_version(std::string version);
  domain::KernelState state() const;
  std::optional<std::string> python_version() const;

 private:
  mutable std::mutex state_mu_;
  domain::KernelState state_ = domain::KernelState::Starting;
  mutable std::mutex version_mu_;
  std::optional<std::string> python_version_;
};

// One registered kernel; entries are the same only when they are the same object.
struct KernelEntry {
  std::shared_ptr<KernelSupervisor> supervisor;
  KernelStatusRecord record;

  // memory, running, state, version: read one after another.
  domain::KernelStatus status() const;
};

// A completion or an inspection answer.
struct CompletionReply {
  std::vector<std::string> matches;
  std::uint32_t replace_start = 0;
  std::uint32_t replace_end = 0;
};
struct InspectionReply {
  std::string text;
};
using KernelReply = std::variant<CompletionReply, InspectionReply>;

// A slot for one reply; closing it without one wakes the waiter too.
class ReplySlot {
 public:
  // False when the slot was closed already (the asker gave up).
  bool fill(KernelReply reply);
  void close();
  // The reply, or none once the slot is closed without one or the deadline passes.
  async::Task<std::optional<KernelReply>> wait(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::optional<KernelReply> reply_;
  bool closed_ = false;
  async::Notify notify_;
};

// The host-call payload of all the application's kernels not yet answered, in bytes, held
// against one bound, so that many kernels within their own bounds cannot together hold more.
class HostCallBudget {
 public:
  explicit HostCallBudget(std::size_t limit) : limit_(limit) {}
  // False when the cost would take the total past the bound; a call is always taken while none
  // is outstanding.
  bool take(std::size_t cost);
  void give_back(std::size_t cost);
  std::size_t outstanding() const;

 private:
  mutable std::mutex mu_;
  const std::size_t limit_;
  std::size_t bytes_ = 0;
  std::size_t calls_ = 0;
};

// The application's bound on the host-call payload of all its kernels.
inline constexpr std::size_t kHostCallBytesInAll = 128u << 20;

class KernelRegistry {
 public:
  KernelRegistry();
  ~KernelRegistry();

  std::shared_ptr<KernelEntry> get(const std::string& widget_id) const;
  // The entry registered before under that id, if any (not stopped here).
  std::shared_ptr<KernelEntry> insert(const std::string& widget_id, std::shared_ptr<KernelEntry> entry);
  std::shared_ptr<KernelEntry> remove(const std::string& widget_id);
  // True when the widget's entry was this very entry and is now removed.
  bool remove_if_same(const std::string& widget_id, const std::shared_ptr<KernelEntry>& entry);
  std::vector<std::shared_ptr<KernelEntry>> take_all();
  std::size_t size() const;

  // A fresh request id "ask-<n>" and its slot, for a question put to that kernel.
  std::pair<std::string, std::shared_ptr<ReplySlot>> register_waiter(const KernelEntry& asked);
  void remove_waiter(const std::string& request_id);
  // Hands the reply to the waiter of that id when `from` is the kernel it asked; a reply from
  // any other kernel is dropped with a warning (through `warnings`, the bound of `from`'s
  // warnings, when given) and the waiter waits on. False when dropped or when none waits.
  bool deliver(const KernelEntry& from, const std::string& request_id, KernelReply reply,
               KernelOutputWarnings* warnings = nullptr);
  // True when a waiter of that id waits for `from`'s reply (deliver would hand it over).
  bool awaits(const KernelEntry& from, const std::string& request_id);
  // True while any question of any kernel waits for its reply: none waiting, a reply is dropped
  // unlooked-up (a kernel answering without pause costs no lookup a line).
  bool any_waiting() const noexcept { return waiting_.load(std::memory_order_acquire) > 0; }

  // Starts of one widget go one at a time.
  std::shared_ptr<async::Mutex<>> start_lock(const std::string& widget_id);

  // The one host-call bound of all kernels.
  const std::shared_ptr<HostCallBudget>& host_call_budget() const { return host_call_budget_; }

 private:
  mutable std::mutex kernels_mu_;
  std::unordered_map<std::string, std::shared_ptr<KernelEntry>> kernels_;
  std::mutex pending_mu_;
  struct Waiter {
    std::shared_ptr<ReplySlot> slot;
    // Compared only: the asker holds its entry until it has stopped waiting.
    const KernelEntry* asked = nullptr;
  };
  std::unordered_map<std::string, Waiter> pending_;
  std::atomic<std::size_t> waiting_{0};  // pending_'s size, stored under pending_mu_
  std::atomic<std::uint64_t> next_request_id_{0};
  std::mutex start_mu_;
  std::unordered_map<std::string, std::weak_ptr<async::Mutex<>>> start_locks_;
  std::shared_ptr<HostCallBudget> host_call_budget_ = std::make_shared<HostCallBudget>(kHostCallBytesInAll);
};

// The application's registry (one set-once slot of the state, made on first use).
KernelRegistry& kernel_registry(AppState& state);

// Shuts every registered kernel down, one after another, and records them as shut down.
async::Task<void> stop_all_kernels(AppState& state);

}  // namespace kova::app::python
