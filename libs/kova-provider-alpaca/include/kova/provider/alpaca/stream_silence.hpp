// The silence rule of a live stream session: a connection that carried nothing for a while is
// asked for a pong; one that stays silent after that ping is half-open and given up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kova/async/fwd.hpp"

namespace kova::provider::alpaca {

class StreamSilence {
 public:
  enum class Verdict : std::uint8_t { Quiet, Ping, HalfOpen };

  StreamSilence(async::Duration ping_after, async::Duration pong_limit, async::Instant now, std::size_t control_frames)
      : ping_after_(ping_after), pong_limit_(pong_limit), last_heard_(now), control_frames_(control_frames) {}

  // A data frame arrived.
  void heard(async::Instant now) { last_heard_ = now; }
  // What to do now, given the count of pings and pongs received so far (any of them counts as
  // heard). Ping: send one now (the verdict is given once per ping).
  Verdict check(async::Instant now, std::size_t control_frames);
  // Since the last frame, pings and pongs included.
  async::Duration silent_for(async::Instant now) const { return now - last_heard_; }

 private:
  async::Duration ping_after_;
  async::Duration pong_limit_;
  async::Instant last_heard_;
  std::size_t control_frames_ = 0;
  std::optional<async::Instant> ping_sent_at_;
};

}  // namespace kova::provider::alpaca
