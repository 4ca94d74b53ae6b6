// The few JSON reads and writes of the shell's own protocol lines, over the one JSON library.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/json/value.hpp"

namespace kova::shell::json_glue {

// One call as a page or a headless client sends it: {"id": ..., "window": ..., "cmd": ..., "args": {...}}.
struct ParsedCall {
  std::string id_text;  // the id exactly as JSON text, echoed in the answer
  std::string window;   // empty when not given
  std::string command;
  json::Value args;
  bool bytes_payload = false;
  std::string token;  // the bridge token of the desktop front end; empty when not given
};

// A headless input line: a call, {"close": "<label>"}, or {"dialogAnswer": "<path>" | null}, the
// answer the next file dialog gives (null: the user cancelled it).
struct HeadlessLine {
  // {"id": ..., "window": ..., "fetch": "<scheme>://<host>/<path>"}: a page's request to a
  // custom URI scheme, answered with the handler's status, headers and body.
  bool is_fetch = false;
  std::string fetch_url;
  bool is_close = false;
  std::string close_label;
  bool is_dialog_answer = false;
  std::optional<std::string> dialog_answer;
  ParsedCall call;
};

std::expected<ParsedCall, std::string> parse_call(std::string_view text);
std::expected<HeadlessLine, std::string> parse_headless_line(std::string_view text);
// {"cmd": ..., "args": {...}}: a call whose id and token came apart from it (the window's bridge).
std::expected<ParsedCall, std::string> parse_command(std::string_view text);
// A JSON string literal of the text.
std::string quote(std::string_view text);

}  // namespace kova::shell::json_glue
