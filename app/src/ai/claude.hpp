// The Claude tool's session: one long-lived process per widget session, user messages as
// stream-json lines on its input, its output lines turned into session events.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "ai/cli.hpp"
#include "ai/sessions.hpp"
#include "kova/async/fwd.hpp"
#include "kova/json/value.hpp"

namespace kova::app::ai {

// The session events of one output message of the tool, in the order of its content.
std::vector<AiSessionEvent> parse_stream_message(const json::Value& message);
// The same of one output line; a line that is not JSON gives none.
std::vector<AiSessionEvent> parse_stream_line(std::string_view line);
// A "stream_event" line, which most of a turn's lines are, written straight to the payload of
// its textDelta event: the empty text when it has none. None for any other line, and for one
// that is not JSON, which the events of its document decide.
std::optional<std::string> stream_event_payload(std::string_view line);

// The arguments after the program (and the script of a Node.js launch) of a session's process.
struct ClaudeSessionArgs {
  std::filesystem::path mcp_config;
  std::filesystem::path system_prompt;
  std::optional<std::string> model;   // trimmed, not blank
  std::optional<std::string> effort;  // not blank
  std::optional<std::string> resume;  // trimmed, not blank
};
std::vector<std::string> claude_session_arguments(const ClaudeSessionArgs& args);

// The user's message as one stream-json input line, line feed included.
std::string claude_input_line(std::string_view prompt);
// The interrupt request numbered n, line feed included.
std::string claude_interrupt_line(std::uint64_t n);

// Writes the session's files, starts its process and its two readers, and registers it; a start
// called off first (by a stop) ends what it started and answers the stopped state. The failure
// text is the user's.
async::Task<std::expected<AiSessionState, std::string>> start_claude_session(std::shared_ptr<AiSessions> ai,
                                                                            SessionStart start, ClaudeLaunch launch,
                                                                            process::GroupTracker* tracker);

// Hands the prompt to the running process, once the writes whose turns were taken before
// `turn` (the session's take_input_turn) have gone.
async::Task<std::expected<AiSessionState, std::string>> send_claude_message(std::shared_ptr<ClaudeSession> session,
                                                                           std::string prompt,
                                                                           commands::LaneTickets turn);
// Asks the running process to stop its answer, in its turn as above; nothing is written when it
// no longer runs.
async::Task<std::expected<AiSessionState, std::string>> interrupt_claude(AiSessions& ai,
                                                                        std::shared_ptr<ClaudeSession> session,
                                                                        commands::LaneTickets turn);

}  // namespace kova::app::ai
