// The AI assistants' state of an application run, one slot of the application state.
#pragma once

#include <memory>

#include "kova/async/once_cell.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::ai {

class AiBridge;

class AiSessions {
 public:
  // The loopback tool bridge, started by the first session; a failed start leaves it empty.
  async::OnceCell<std::shared_ptr<AiBridge>> bridge;
};

// The run's AI state, made on first use.
AiSessions& ai_sessions(AppState& state);
// The AI state when it was made, else null.
const AiSessions* existing_ai_sessions(const AppState& state);

}  // namespace kova::app::ai
