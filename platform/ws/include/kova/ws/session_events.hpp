// Helper tasks of a WebSocket session that handles everything on one event queue: each turns
// one source (the socket's messages, a watch channel's changes, a stop token) into events of
// the session's own type. Events are made by plain functions, so that no temporary crosses a
// co_await (GCC 12 destroys those twice). Every helper ends when the session token is
// cancelled or the queue is closed.
#pragma once

#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/async/watch.hpp"
#include "kova/ws/client.hpp"

namespace kova::ws::session_events {

// Queues one event, waiting for room; false once the session is over.
template <class Event>
async::Task<bool> put(const async::mpsc::Sender<Event>& tx, Event event, const async::CancellationToken& session) {
  auto sent = co_await session.run_until_cancelled(tx.send(std::move(event)));
  co_return sent && *sent;
}

// Every message read; a failed read is the last event, but for a message refused over the cap,
// after which the reading goes on.
template <class Event>
async::Task<void> read_frames(Connection socket, async::mpsc::Sender<Event> tx, async::CancellationToken session,
                              Event (*frame_event)(Result<Message>)) {
  for (;;) {
    auto frame = co_await socket.read(session);
    const bool last = !frame && !(message_refused(frame.error()) && socket.is_open());
    Event event = frame_event(std::move(frame));
    const bool queued = co_await put(tx, std::move(event), session);
    if (!queued || last) co_return;
  }
}

// One event per change of the channel; its closing (the sender gone) is the last event.
template <class T, class Event>
async::Task<void> watch_changes(async::watch::Receiver<T>* rx, async::mpsc::Sender<Event> tx,
                                async::CancellationToken session, Event (*change_event)(bool closed)) {
  for (;;) {
    auto changed = co_await session.run_until_cancelled(rx->changed());
    if (!changed) co_return;
    const bool closed = !*changed;
    Event event = change_event(closed);
    const bool queued = co_await put(tx, std::move(event), session);
    if (!queued || closed) co_return;
  }
}

// One event when `stop` is cancelled.
template <class Event>
async::Task<void> watch_stop(async::CancellationToken stop, async::mpsc::Sender<Event> tx,
                             async::CancellationToken session, Event (*stop_event)()) {
  auto stopped = co_await session.run_until_cancelled(stop.cancelled());
  if (!stopped) co_return;
  Event event = stop_event();
  co_await put(tx, std::move(event), session);
}

// The session's loop: hands each event to `handle` (answering an optional end) until one ends
// the session or the queue runs dry, then cancels the session token, which ends the helpers
// (the reader's cancelled read drops the socket), and waits for them. Answers that end, or
// `end` when the queue ran dry.
template <class Event, class End, class Handle>
async::Task<End> run_until_end(async::mpsc::Receiver<Event>& rx, std::vector<async::JoinHandle<void>>& helpers,
                               const async::CancellationToken& session, End& end, Handle& handle) {
  for (;;) {
    auto event = co_await rx.recv();
    if (!event) break;
    auto done = co_await handle(std::move(*event));
    if (done) {
      end = std::move(*done);
      break;
    }
  }
  session.cancel();
  rx.close();
  for (auto& h : helpers) co_await h.join();
  co_return std::move(end);
}

}  // namespace kova::ws::session_events
