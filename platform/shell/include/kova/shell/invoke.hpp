// One call from a page: command, arguments, the reply answered exactly once, per-call channels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/json/value.hpp"

namespace kova::shell {

// The handle through which a call is answered. Copies share one answer: the first of ok/error
// wins and later ones are dropped. A call whose last handle goes away unanswered is answered
// with an error, so that a page never waits forever.
class Reply {
 public:
  // Receives (ok, JSON text of the result or of the error value).
  using Sink = std::function<void(bool ok, std::string json)>;

  Reply() = default;
  explicit Reply(Sink sink);

  // Answers with the JSON text of the result.
  bool ok(std::string json) const;
  // Answers with the JSON text of the error value (a command error object or a JSON string).
  bool error(std::string json) const;
  // Answers with one of the shell's plain texts (sent as a JSON string).
  bool error_text(std::string_view text) const;
  bool answered() const;
  bool valid() const { return static_cast<bool>(state_); }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// What a front end holds of its output written and not yet taken by its reader, for senders that
// can wait for it rather than add to it: a sender that floods its channel asks before it sends on.
class OutputBacklog {
 public:
  virtual ~OutputBacklog() = default;
  virtual bool has_room() = 0;
  // True when the output has room now; else false, and `room` is called once (on any thread)
  // when it has.
  virtual bool room_or_call(std::function<void()> room) = 0;
};

// A front end's hold on one channel a page made: the front end counts the channel while the
// backend keeps it (the hold goes with the channel's last copy), and says when the document the
// channel was made for is gone.
class ChannelHold {
 public:
  virtual ~ChannelHold() = default;
  // False once the page's document has been replaced or its window has gone.
  virtual bool open() const = 0;
};

// A per-call stream to the page: the page gave {"$channel": id} under an argument key.
class Channel {
 public:
  // Receives (channel id, JSON text of one payload).
  using Sink = std::function<void(std::uint64_t id, std::string payload)>;
  // The same, read in place: a front end wraps the text into its own message, so a text shared
  // by many channels is not copied once per channel before that.
  using ViewSink = std::function<void(std::uint64_t id, std::string_view payload)>;

  Channel() = default;
  Channel(std::uint64_t id, std::shared_ptr<const Sink> sink, std::shared_ptr<const ViewSink> view = nullptr,
          std::shared_ptr<OutputBacklog> backlog = nullptr, std::shared_ptr<const ChannelHold> hold = nullptr)
      : id_(id), sink_(std::move(sink)), view_(std::move(view)), backlog_(std::move(backlog)), hold_(std::move(hold)) {}

  std::uint64_t id() const { return id_; }
  // The front end's output behind this channel, when it says how much it holds; none: it never
  // asks its senders to wait.
  const std::shared_ptr<OutputBacklog>& backlog() const { return backlog_; }
  // Sends one payload (JSON text); false when the page side is gone (its document replaced).
  bool send(std::string payload) const;
  // Sends a text shared with other channels: read in place where the sink can, else copied.
  bool send_shared(const std::shared_ptr<const std::string>& payload) const;

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<const Sink> sink_;
  std::shared_ptr<const ViewSink> view_;  // preferred over sink_ when set
  std::shared_ptr<OutputBacklog> backlog_;
  std::shared_ptr<const ChannelHold> hold_;
};

// Everything the shell hands to the command dispatcher for one call.
struct Invocation {
  std::string window;   // label of the calling window
  std::string webview;  // label of the calling webview (the window's own)
  std::string command;
  json::Value args;     // the page's argument object
  bool bytes_payload = false;  // the page sent raw bytes instead of a JSON object
  bool local_origin = true;    // the calling page is one of the application's own
  Reply reply;
  std::shared_ptr<const Channel::Sink> channels;
  std::shared_ptr<const Channel::ViewSink> view_channels;  // a front end's in-place reader, when it has one
  std::shared_ptr<OutputBacklog> backlog;                   // the front end's output, when it counts it
  // The front end's holds on the channels the call names, when it keeps count of them.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const ChannelHold>>> channel_holds;

  // The channel the page passed as {"$channel": id}.
  Channel channel(std::uint64_t id) const;
};

}  // namespace kova::shell
