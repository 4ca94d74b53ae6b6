// Arrival order for calls that write the same stored thing. Task commands run side by side on
// the runtime's workers, so two saves of one document sent back to back could be stored in
// either order; a call takes its place in the lane of each thing it writes when it arrives (on
// the bridge thread, in arrival order) and its body runs once every earlier call of those lanes
// has finished. A call that reads a thing waits the same way for the calls that write it and
// arrived before it, without holding back the calls after it. Reads and writes of other things
// never wait.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova/async/fwd.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::commands {

namespace detail {
struct Gate;
}

// The places of one call in its lanes; leaving them (destruction) lets the next call go.
class LaneTickets {
 public:
  LaneTickets() = default;
  LaneTickets(LaneTickets&&) noexcept = default;
  LaneTickets& operator=(LaneTickets&&) noexcept;
  LaneTickets(const LaneTickets&) = delete;
  LaneTickets& operator=(const LaneTickets&) = delete;
  ~LaneTickets();

  // Waits until every earlier call of the same lanes has finished.
  async::Task<void> wait_turn() const;
  // The same for a thread outside the runtime (commands that run at once on the bridge).
  void wait_turn_blocking() const;
  bool empty() const { return places_.empty(); }
  // Lets the next call of each lane go (also done on destruction).
  void leave() noexcept;

 private:
  friend class WriteLanes;
  struct Place {
    std::shared_ptr<detail::Gate> before;  // opened when the previous call of the lane finished
    std::shared_ptr<detail::Gate> mine;    // opened when this call finishes; none for a read
  };
  std::vector<Place> places_;
};

class WriteLanes {
 public:
  WriteLanes();
  ~WriteLanes();
  WriteLanes(const WriteLanes&) = delete;
  WriteLanes& operator=(const WriteLanes&) = delete;

  // Takes the next place in each lane of `lanes`, all at once, and a wait behind the last call
  // in each lane of `reads` that holds no place of its own.
  LaneTickets enter(const std::vector<std::string>& lanes, const std::vector<std::string>& reads = {});
  // Lanes with a call in them (for tests: an idle application holds none).
  std::size_t busy_lanes() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The application's one set of lanes, made on first use.
WriteLanes& write_lanes(AppState& state);

}  // namespace kova::app::commands
