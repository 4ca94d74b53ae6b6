// The bounded road of a window's output to its page.
#include "page_output.hpp"

#include <algorithm>
#include <utility>

namespace kova::shell {

// Queues pieces of output for the current document, packs them into scripts and limits how much is
// outstanding. A piece counts towards held_ from the moment it is queued until ran() reports its
// script's ticket, or until show() or close() drops everything. The wake callback tells the
// consumer to call next(). State changes under mutex_, while callbacks run after it is released,
// so they may call back in.
PageOutput::PageOutput(std::function<void()> wake) : wake_(std::move(wake)) {}

void PageOutput::answer(std::uint64_t doc, std::string piece) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || doc != doc_) return;
    // The charge is fixed here and stored with the piece, because moving the text out later would
    // change its capacity.
    const std::size_t bytes = piece.capacity() + sizeof(Piece) + 16;
    held_ += bytes;
    answers_.push_back(Piece{std::move(piece), bytes});
    wake = wake_due();
  }
  after(wake, {});
}

void PageOutput::message(std::uint64_t doc, std::string piece, bool may_wait) {
  bool wake = false;
  {
    std::unique_lock lock(mutex_);
    const std::size_t bytes = piece.capacity() + sizeof(Piece) + 16;
    if (may_wait)
      taken_.wait(lock, [&] { return closed_ || doc != doc_ || held_ == 0 || held_ + bytes <= kHeldBytes; });
    if (closed_ || doc != doc_) return;
    held_ += bytes;
    messages_.push_back(Piece{std::move(piece), bytes});
    wake = wake_due();
  }
  after(wake, {});
}

bool PageOutput::has_room() {
  std::lock_guard lock(mutex_);
  return closed_ || held_ < kRoomBytes;
}

bool PageOutput::room_or_call(std::function<void()> room) {
  std::lock_guard lock(mutex_);
  if (closed_ || held_ < kRoomBytes) return true;
  // The callback is kept only when false is returned, and it then runs once, when room_due() hands
  // it out.
  waiting_.push_back(std::move(room));
  return false;
}

std::optional<PageOutput::Script> PageOutput::next() {
  std::lock_guard lock(mutex_);
  if (closed_ || with_page_.size() >= kScriptsWithPage || (answers_.empty() && messages_.empty())) {
    // Only this branch re-arms the wake, so a consumer must keep calling next() until it returns
    // nothing, or later pieces will not wake it.
    wake_asked_ = false;
    return std::nullopt;
  }
  Script script;
  script.doc = doc_;
  script.ticket = next_ticket_++;
  std::size_t text_bytes = 0;
  std::size_t bytes = 0;
  for (auto* queue : {&answers_, &messages_}) {
    // The first piece is taken whatever its size, so one above kScriptBytes cannot block the
    // queue. Answers go first, but a small message may still fill the space that the next answer
    // did not fit.
    while (!queue->empty() && (script.pieces.empty() || text_bytes + queue->front().text.size() <= kScriptBytes)) {
      text_bytes += queue->front().text.size();
      bytes += queue->front().bytes;
      script.pieces.push_back(std::move(queue->front().text));
      queue->pop_front();
    }
  }
  with_page_.push_back(WithPage{script.ticket, bytes});
  return script;
}

void PageOutput::ran(std::uint64_t ticket) {
  bool wake = false;
  std::vector<std::function<void()>> room;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(with_page_.begin(), with_page_.end(), [&](const WithPage& w) { return w.ticket == ticket; });
    if (it == with_page_.end()) return;  // of a document gone since
    held_ -= std::min(held_, it->bytes);
    with_page_.erase(it);
    room = room_due();
    wake = wake_due();
  }
  taken_.notify_all();
  after(wake, std::move(room));
}

void PageOutput::show(std::uint64_t doc) {
  std::vector<std::function<void()>> room;
  {
    std::lock_guard lock(mutex_);
    // Tickets keep counting across documents, so a late ran() for the old one cannot match a new
    // script.
    doc_ = doc;
    room = drop_all();
  }
  taken_.notify_all();
  after(false, std::move(room));
}

void PageOutput::close() {
  std::vector<std::function<void()>> room;
  {
    std::lock_guard lock(mutex_);
    // Set before drop_all() so that waiting callbacks are released whatever the limit.
    closed_ = true;
    room = drop_all();
  }
  taken_.notify_all();
  after(false, std::move(room));
}

std::vector<std::function<void()>> PageOutput::drop_all() {
  answers_.clear();
  messages_.clear();
  with_page_.clear();
  held_ = 0;
  return room_due();
}

std::size_t PageOutput::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool PageOutput::wake_due() {
  if (closed_ || wake_asked_ || with_page_.size() >= kScriptsWithPage || (answers_.empty() && messages_.empty()))
    return false;
  wake_asked_ = true;
  return true;
}

std::vector<std::function<void()>> PageOutput::room_due() {
  std::vector<std::function<void()>> room;
  if (closed_ || held_ < kRoomBytes) room.swap(waiting_);
  return room;
}

void PageOutput::after(bool wake, std::vector<std::function<void()>> room) {
  if (wake && wake_) wake_();
  for (auto& call : room) call();
}

}  // namespace kova::shell
