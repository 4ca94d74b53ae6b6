// Reply handles answered exactly once, and per-call channels.
#include "kova/shell/invoke.hpp"

#include <atomic>

#include "json_glue.hpp"

namespace kova::shell {

// Answers go through one State shared by the copies of a Reply: the first to flip the done flag
// reaches the sink, and later attempts return false. If the last owner goes away unanswered, the
// destructor sends an error instead. Channels send to the view when one is set and otherwise to
// the sink.
struct Reply::State {
  Sink sink;
  std::atomic<bool> done{false};

  bool answer(bool ok, std::string json) {
    if (done.exchange(true)) return false;
    if (sink) sink(ok, std::move(json));
    return true;
  }
  ~State() {
    if (!done.load()) answer(false, json_glue::quote("command ended without an answer"));
  }
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::ok(std::string json) const { return state_ && state_->answer(true, std::move(json)); }
bool Reply::error(std::string json) const { return state_ && state_->answer(false, std::move(json)); }
bool Reply::error_text(std::string_view text) const { return error(json_glue::quote(text)); }
bool Reply::answered() const { return state_ && state_->done.load(); }

Channel Invocation::channel(std::uint64_t id) const {
  std::shared_ptr<const ChannelHold> hold;
  // An id with no entry leaves the hold null, which the send methods treat as open; if an id is
  // listed twice, the last entry counts.
  for (const auto& [held, h] : channel_holds)
    if (held == id) hold = h;
  return Channel(id, channels, view_channels, backlog, std::move(hold));
}

bool Channel::send(std::string payload) const {
  if (hold_ && !hold_->open()) return false;
  if (view_ && *view_) {
    (*view_)(id_, payload);
    return true;
  }
  if (!sink_ || !*sink_) return false;
  (*sink_)(id_, std::move(payload));
  return true;
}

bool Channel::send_shared(const std::shared_ptr<const std::string>& payload) const {
  // A null payload is refused first because both branches below dereference it.
  if (!payload || (hold_ && !hold_->open())) return false;
  if (view_ && *view_) {
    (*view_)(id_, *payload);
    return true;
  }
  if (!sink_ || !*sink_) return false;
  (*sink_)(id_, *payload);
  return true;
}

}  // namespace kova::shell
