// The silence rule of a live stream session.
#include "kova/provider/alpaca/stream_silence.hpp"

namespace kova::provider::alpaca {

// Answers each check with Quiet, Ping or HalfOpen: a changed control-frame count is credited as
// heard before the ping is judged, so a late pong seen here still beats the limit.
StreamSilence::Verdict StreamSilence::check(async::Instant now, std::size_t control_frames) {
  if (control_frames != control_frames_) {
    control_frames_ = control_frames;
    last_heard_ = now;
  }
  if (ping_sent_at_) {
    if (last_heard_ >= *ping_sent_at_) {
      ping_sent_at_.reset();
    } else if (now - *ping_sent_at_ >= pong_limit_) {
      return Verdict::HalfOpen;
    }
    return Verdict::Quiet;
  }
  if (now - last_heard_ >= ping_after_) {
    ping_sent_at_ = now;
    return Verdict::Ping;
  }
  return Verdict::Quiet;
}

}  // namespace kova::provider::alpaca
