// Reading the shell's protocol lines with the JSON library.
#include "json_glue.hpp"

#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"

namespace kova::shell::json_glue {

// Turns protocol text into ParsedCall or HeadlessLine values and hands failures back as error
// text. The entry points parse, insist on an object, and then share read_command for the command,
// window, token and args; read_call puts the id check in front of it. The headless reader first
// looks for its special keys and falls back to a call.
std::string quote(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return out;
}

namespace {

// The command and its arguments; the arguments move out of the parsed line instead of being copied.
std::expected<void, std::string> read_command(json::Value& v, ParsedCall& call) {
  const json::Value* cmd = v.find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(std::string("a call needs a \"cmd\" string"));
  call.command = cmd->as_string();
  // A missing window leaves the field empty, but a window that is present and null is an error.
  if (const json::Value* w = v.find("window"); w != nullptr) {
    if (!w->is_string()) return std::unexpected(std::string("\"window\" must be a string"));
    call.window = w->as_string();
  }
  // Unlike window, a token of the wrong type is not an error here: it reads the same as a missing
  // one.
  if (const json::Value* t = v.find("token"); t != nullptr && t->is_string()) call.token = t->as_string();
  // The lookup goes through as_object() to get a mutable value that can be moved from, so nothing
  // may read args from the parsed line afterwards. Missing or null args become an empty object;
  // other types, such as an array, pass through unchecked.
  if (json::Value* a = v.as_object().find("args"); a != nullptr && !a->is_null()) {
    call.args = std::move(*a);
  } else {
    call.args = json::Value(json::Object{});
  }
  return {};
}

std::expected<ParsedCall, std::string> read_call(json::Value& v) {
  ParsedCall call;
  const json::Value* id = v.find("id");
  if (id == nullptr || !(id->is_number() || id->is_string()))
    return std::unexpected(std::string("a call needs an \"id\" (number or string)"));
  // Writing the id back as JSON keeps its type: the number 7 stays 7 and the string "7" keeps its
  // quotes.
  call.id_text = json::to_string(*id);
  if (auto read = read_command(v, call); !read) return std::unexpected(std::move(read.error()));
  return call;
}

}  // namespace

std::expected<ParsedCall, std::string> parse_call(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_object()) return std::unexpected(std::string("a call must be a JSON object"));
  return read_call(*v);
}

std::expected<ParsedCall, std::string> parse_command(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_object()) return std::unexpected(std::string("a call must be a JSON object"));
  ParsedCall call;
  if (auto read = read_command(*v, call); !read) return std::unexpected(std::move(read.error()));
  return call;
}

std::expected<HeadlessLine, std::string> parse_headless_line(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(v.error().text());
  if (!v->is_object()) return std::unexpected(std::string("a line must be a JSON object"));
  HeadlessLine line;
  // The presence of a key picks the kind of line, in the order close, dialogAnswer, fetch, call,
  // so a line with both "close" and "cmd" is a close.
  if (const json::Value* c = v->find("close"); c != nullptr) {
    if (!c->is_string()) return std::unexpected(std::string("\"close\" must name a window"));
    line.is_close = true;
    line.close_label = c->as_string();
    return line;
  }
  if (const json::Value* d = v->find("dialogAnswer"); d != nullptr) {
    if (!d->is_null() && !d->is_string()) return std::unexpected(std::string("\"dialogAnswer\" must be a path or null"));
    line.is_dialog_answer = true;
    // For null the answer stays unset, and is_dialog_answer alone tells a cancelled dialog from a
    // line of another kind.
    if (d->is_string()) line.dialog_answer = d->as_string();
    return line;
  }
  if (const json::Value* f = v->find("fetch"); f != nullptr) {
    if (!f->is_string()) return std::unexpected(std::string("\"fetch\" must be an address"));
    const json::Value* id = v->find("id");
    if (id == nullptr || !(id->is_number() || id->is_string()))
      return std::unexpected(std::string("a fetch needs an \"id\" (number or string)"));
    line.is_fetch = true;
    line.fetch_url = f->as_string();
    // A fetch borrows the call's id and window fields; its command stays empty.
    line.call.id_text = json::to_string(*id);
    if (const json::Value* w = v->find("window"); w != nullptr) {
      if (!w->is_string()) return std::unexpected(std::string("\"window\" must be a string"));
      line.call.window = w->as_string();
    }
    return line;
  }
  auto call = read_call(*v);
  if (!call) return std::unexpected(call.error());
  line.call = std::move(*call);
  return line;
}

}  // namespace kova::shell::json_glue
