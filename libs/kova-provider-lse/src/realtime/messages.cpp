// Stream frames, the tick reader, refusal and connection sentences, reconnect delays.
#include "kova/provider/lse/realtime/messages.hpp"

#include <algorithm>

#include "../ascii.hpp"
#include "kova/async/backoff.hpp"
#include "kova/domain/values.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/lse/bars.hpp"

namespace kova::provider::lse::realtime {

namespace {

constexpr ProviderId kMessagesProviderId = ProviderId::LondonStrategicEdge;
ProviderError malformed() { return ProviderError{true, kMessagesProviderId, ProviderErrorKind::MalformedResponse}; }

// Without a key the frame carries the action alone, as in {"action":"ping"}. With one, a second
// member follows, as in {"action":"subscribe","symbol":"..."}; the JSON writer takes care of
// quoting.
std::string action_frame(std::string_view action, std::string_view key = {}, std::string_view value = {}) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("action").string(action);
  if (!key.empty()) w.key(key).string(value);
  w.end_object();
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

}  // namespace

std::string auth_frame(std::string_view key) {
  std::string out;
  // Room for the longest escaping up front: a regrown buffer would leave a copy of the key behind
  // in freed memory.
  out.reserve(32 + 6 * key.size());
  json::Writer w(out);
  w.begin_object().key("action").string("auth").key("api_key").string(key).end_object();
  return out;
}
std::string list_symbols_frame() { return action_frame("list_symbols"); }
std::string subscribe_frame(std::string_view symbol) { return action_frame("subscribe", "symbol", symbol); }
std::string unsubscribe_frame(std::string_view symbol) { return action_frame("unsubscribe", "symbol", symbol); }
std::string ping_frame() { return action_frame("ping"); }

// The result is a view, not a copy, so it must not be used after the frame is gone.
std::optional<std::string_view> frame_type(const json::Value& frame) {
  const auto* type = frame.find("type");
  if (!type || !type->is_string()) return std::nullopt;
  return std::string_view(type->as_string());
}

ProviderResult<Decimal> read_decimal(const json::Value& value) {
  // Numbers and strings share one path through text, so 101.25 and "101.25" read alike. Other JSON
  // kinds are serialised too and left for the parser to refuse.
  const std::string text = value.is_string() ? value.as_string() : json::to_string(value);
  auto d = domain::parse_decimal(text);
  if (!d) return std::unexpected(malformed());
  return *d;
}

ProviderResult<std::optional<Decimal>> read_optional_decimal(const json::Value* value) {
  // Absent and null both succeed with an empty value. A value that is present but unreadable is an
  // error, so callers can tell the two apart.
  if (!value || value->is_null()) return std::optional<Decimal>();
  auto d = read_decimal(*value);
  if (!d) return std::unexpected(d.error());
  return std::optional<Decimal>(*d);
}

// Symbol, time and price are required; bid, ask and volume may be absent or null. One unreadable
// optional value still refuses the whole tick: "bid": null passes, "bid": "abc" does not.
ProviderResult<StreamTick> parse_tick(const json::Value& frame) {
  StreamTick tick;
  const auto* symbol = frame.find("symbol");
  if (!symbol || !symbol->is_string()) return std::unexpected(malformed());
  // The same form is used by symbol_set, so a tick's symbol can be compared with the demanded
  // ones.
  tick.symbol = stream_symbol_form(symbol->as_string());
  if (tick.symbol.empty()) return std::unexpected(malformed());
  const auto* ts = frame.find("ts");
  if (!ts) return std::unexpected(malformed());
  auto time = parse_bar_time(*ts);
  // Whatever the time parser reports is replaced by the malformed error, so a bad tick gives one
  // kind of failure.
  if (!time) return std::unexpected(malformed());
  tick.ts = *time;
  const auto* price = frame.find("price");
  if (!price || price->is_null()) return std::unexpected(malformed());
  auto p = read_decimal(*price);
  if (!p) return std::unexpected(p.error());
  tick.price = *p;
  for (auto [key, slot] : {std::pair{"bid", &tick.bid}, std::pair{"ask", &tick.ask}, std::pair{"volume", &tick.volume}}) {
    auto v = read_optional_decimal(frame.find(key));
    if (!v) return std::unexpected(v.error());
    *slot = *v;
  }
  return tick;
}

// The pool's fatal_kind counts Unauthorized as final but not Unavailable, so this choice bears on
// whether a connection gives up or tries again. An absent or unknown code falls on the retrying
// side.
ProviderError classify_error_code(const json::Value& frame) {
  if (const auto* code = frame.find("code"); code && code->is_string()) {
    const auto& c = code->as_string();
    if (c == "QUOTA_EXCEEDED" || c == "INVALID_KEY" || c == "MISSING_KEY") {
      return ProviderError{false, kMessagesProviderId, ProviderErrorKind::Unauthorized};
    }
  }
  return ProviderError{true, kMessagesProviderId, ProviderErrorKind::Unavailable};
}

std::string refusal_text(const json::Value& frame) {
  // A known code wins over the server's own message, which is used only when it is not blank after
  // trimming.
  if (const auto* code = frame.find("code"); code && code->is_string()) {
    const auto& c = code->as_string();
    if (c == "QUOTA_EXCEEDED") return "The LSE API key has used up its quota, so the price server refused the stream.";
    if (c == "INVALID_KEY") return "The price server rejected the LSE API key. Check it in the KEYS widget.";
    if (c == "MISSING_KEY") return "No LSE API key was sent to the price server. Add one in the KEYS widget.";
  }
  if (const auto* message = frame.find("message"); message && message->is_string()) {
    const auto text = trimmed(message->as_string());
    if (!text.empty()) return "The price server refused the stream: " + std::string(text);
  }
  return "The price server refused the stream.";
}

std::string connect_failure_text(std::string_view error_text) {
  const std::string lower = to_lower_ascii(error_text);
  // Certificate wording is tested before lookup wording, so a text that mentions both is reported
  // as a certificate problem. Matching uses the lower-case copy, so CERT_HAS_EXPIRED is caught;
  // the sentences that quote the error show the original spelling.
  if (contains(lower, "certificate") || contains(lower, "cert")) {
    if (contains(lower, "expired")) {
      return "The price server's security certificate has expired, so the encrypted connection is refused. The data "
             "provider has to renew it \u2014 or this computer's clock is wrong.";
    }
    return "The price server's security certificate could not be verified, so the encrypted connection is refused (" +
           std::string(error_text) + ").";
  }
  if (contains(lower, "dns") || contains(lower, "resolve") || contains(lower, "no such host") ||
      contains(lower, "name or service not known") || contains(lower, "host not found")) {
    return "The price server's address could not be looked up. Check this computer's network connection.";
  }
  return "The price server could not be reached (" + std::string(error_text) + ").";
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt) {
  // Attempts count from 1, and 0 is treated as the first. The cast drops any fraction of a
  // millisecond.
  return std::chrono::duration_cast<std::chrono::milliseconds>(async::BackoffSchedule{}.wait(std::max<std::uint32_t>(attempt, 1)));
}

std::string stream_symbol_form(std::string_view symbol) { return stream_symbol(symbol); }

SymbolSet symbol_set(const std::vector<domain::RealtimeInstrument>& demand) {
  SymbolSet out;
  // Entries whose stream forms are equal collapse into one, so a symbol wanted twice appears once.
  for (const auto& instrument : demand) out.insert(stream_symbol(instrument.provider_symbol));
  return out;
}

std::string join_symbols(const SymbolSet& symbols) {
  // Sorting makes the text depend only on the members, not on the set's own order: msft and aapl
  // give "aapl,msft". The views point into symbols, which outlives them here.
  std::vector<std::string_view> sorted(symbols.begin(), symbols.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& s : sorted) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace kova::provider::lse::realtime
