// What waits for one window's page: answers and channel messages on their way, and the scripts
// the page was handed and has not run yet. The desktop front end hands them over in scripts of a
// bounded size, a bounded number at a time, answers before channel messages, so that a page that
// falls behind holds little and an answer never waits behind a flood.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kova/shell/invoke.hpp"

namespace kova::shell {

class PageOutput final : public OutputBacklog {
 public:
  // Senders that can wait get room while what waits and runs holds less than kRoomBytes; a sender
  // that cannot ask waits while it holds kHeldBytes (a message larger than that alone is taken).
  static constexpr std::size_t kRoomBytes = 512u << 10;
  static constexpr std::size_t kHeldBytes = 2u << 20;
  // One script handed over holds pieces up to this size (a larger piece goes alone), and this many
  // scripts at most are with the page at once: what it was handed it runs before the next answer.
  static constexpr std::size_t kScriptBytes = 128u << 10;
  static constexpr std::size_t kScriptsWithPage = 2;

  // `wake` is called, on any thread and never under the output's lock, when a script is ready to
  // be handed over and none was asked for; the UI thread then takes them with next().
  explicit PageOutput(std::function<void()> wake);

  // An answer to a call of document `doc`: taken at once, whatever the output holds.
  void answer(std::uint64_t doc, std::string piece);
  // A channel message for document `doc`; a caller that `may_wait` (not the UI thread) waits
  // while the output is full. Dropped when the document is no longer the page's.
  void message(std::uint64_t doc, std::string piece, bool may_wait);

  bool has_room() override;
  bool room_or_call(std::function<void()> room) override;

  struct Script {
    std::uint64_t doc = 0;
    std::uint64_t ticket = 0;
    std::vector<std::string> pieces;  // answers first, then channel messages, each in order
  };
  // UI thread: the next script to hand to the page, while fewer than kScriptsWithPage are with it.
  std::optional<Script> next();
  // UI thread: the page has run the script of this ticket, or will never run it.
  void ran(std::uint64_t ticket);

  // The page's document is now `doc` (a reload, a navigation): what waits for earlier documents
  // is dropped and their scripts with the page no longer count.
  void show(std::uint64_t doc);
  // The window is gone: everything is dropped and nobody waits again.
  void close();

  // What waits and runs, in bytes (for tests and logs).
  std::size_t held() const;

 private:
  struct Piece {
    std::string text;
    std::size_t bytes;  // its text's room, itself, and its allocation's own
  };
  struct WithPage {
    std::uint64_t ticket;
    std::size_t bytes;
  };
  // Under the lock: true when a wake is due (something to hand over, room with the page, none asked).
  bool wake_due();
  // Under the lock: drops everything that waits and runs; answers the room callbacks due then.
  std::vector<std::function<void()>> drop_all();
  // Under the lock: the room callbacks due now.
  std::vector<std::function<void()>> room_due();
  void after(bool wake, std::vector<std::function<void()>> room);

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable taken_;  // senders that cannot ask wait here
  std::deque<Piece> answers_;
  std::deque<Piece> messages_;
  std::vector<WithPage> with_page_;
  std::vector<std::function<void()>> waiting_;
  std::size_t held_ = 0;
  std::uint64_t doc_ = 0;
  std::uint64_t next_ticket_ = 1;
  bool wake_asked_ = false;
  bool closed_ = false;
};

}  // namespace kova::shell
