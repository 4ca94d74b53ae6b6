// The AI assistants' state slot.
#include "ai/sessions.hpp"

#include "core/state.hpp"

namespace kova::app::ai {

AiSessions& ai_sessions(AppState& state) {
  if (const auto* held = state.ai_sessions_slot().get()) return **held;
  return *state.ai_sessions_slot().offer(std::make_shared<AiSessions>());
}

const AiSessions* existing_ai_sessions(const AppState& state) {
  const auto* held = state.ai_sessions_slot().get();
  return held ? held->get() : nullptr;
}

}  // namespace kova::app::ai
