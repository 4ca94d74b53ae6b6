// The option stream's MessagePack messages: client actions out, server frames in.
#include <fmt/format.h>

#include "kova/log/log.hpp"
#include "kova/msgpack/msgpack.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace kova::provider::alpaca {

namespace {

constexpr std::string_view kTarget = "kova.options";

// The fields of a message in the order an array-shaped message holds them.
constexpr std::string_view kFieldOrder[] = {"T", "msg", "code", "S", "bp", "ap", "bs", "as", "t"};

using ReadResult = std::expected<void, std::string>;

ReadResult read_text(const msgpack::Value& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_nil()) return {};
  const auto* text = v.as_string();
  if (!text) return std::unexpected(fmt::format("{} is not a text", key));
  out = *text;
  return {};
}

ReadResult read_number(const msgpack::Value& v, std::string_view key, std::optional<double>& out) {
  if (v.is_nil()) return {};
  auto number = v.as_double();
  if (!number) return std::unexpected(fmt::format("{} is not a number", key));
  out = *number;
  return {};
}

ReadResult read_field(ServerMessage& m, std::string_view key, const msgpack::Value& v, bool& has_type) {
  if (key == "T") {
    if (v.is_nil()) return {};
    const auto* text = v.as_string();
    if (!text) return std::unexpected("T is not a text");
    m.type = *text;
    has_type = true;
    return {};
  }
  if (key == "msg") return read_text(v, key, m.msg);
  if (key == "S") return read_text(v, key, m.symbol);
  if (key == "t") return read_text(v, key, m.time);
  if (key == "code") {
    if (v.is_nil()) return {};
    auto code = v.as_int64();
    if (!code) return std::unexpected("code is not an integer");
    m.code = *code;
    return {};
  }
  if (key == "bp") return read_number(v, key, m.bid_price);
  if (key == "ap") return read_number(v, key, m.ask_price);
  if (key == "bs") return read_number(v, key, m.bid_size);
  if (key == "as") return read_number(v, key, m.ask_size);
  return {};  // other keys are not ours
}

std::expected<ServerMessage, std::string> read_message(const msgpack::Value& element) {
  ServerMessage m;
  bool has_type = false;
  if (const auto* map = element.as_map()) {
    for (const auto& [k, v] : *map) {
      const auto* key = k.as_string();
      if (!key) continue;
      if (auto ok = read_field(m, *key, v, has_type); !ok) return std::unexpected(ok.error());
    }
  } else if (const auto* array = element.as_array()) {
    const std::size_t n = std::min(array->size(), std::size(kFieldOrder));
    for (std::size_t i = 0; i < n; ++i) {
      if (auto ok = read_field(m, kFieldOrder[i], (*array)[i], has_type); !ok) return std::unexpected(ok.error());
    }
  } else {
    return std::unexpected("not a map or an array");
  }
  if (!has_type) return std::unexpected("T is missing");
  return m;
}

// "fields=" names a map's keys; anything else is shown as "non-map:" and the value.
std::string element_fields(const msgpack::Value& element) {
  const auto* map = element.as_map();
  if (!map) return "non-map:" + msgpack::describe(element);
  std::string out;
  for (const auto& [k, v] : *map) {
    if (!out.empty()) out += ',';
    const auto* key = k.as_string();
    out += key ? *key : msgpack::describe(k);
  }
  return out;
}

}  // namespace

std::expected<std::string, ProviderError> encode_client_action(const ClientAction& action) {
  msgpack::Writer w;
  if (const auto* auth = std::get_if<AuthAction>(&action)) {
    if (!auth->secret || !auth->secret->valid()) {
      return std::unexpected(ProviderError{false, ProviderId::Alpaca, ProviderErrorKind::Internal});
    }
    w.map_header(3).string("action").string("auth").string("key").string(auth->key).string("secret");
    w.string(auth->secret->view());
    return w.take();
  }
  const auto& contracts = std::get<ContractsAction>(action);
  w.map_header(2).string("action").string(contracts.action).string("quotes");
  w.array_header(static_cast<std::uint32_t>(contracts.quotes.size()));
  for (const auto& symbol : contracts.quotes) w.string(symbol);
  return w.take();
}

std::expected<std::vector<ServerMessage>, ProviderError> decode_option_frame(std::string_view bytes) {
  auto decoded = msgpack::decode(bytes, msgpack::kDefaultDepthLimit);
  if (!decoded) return std::unexpected(ProviderError{true, ProviderId::Alpaca, ProviderErrorKind::MalformedResponse});
  std::vector<ServerMessage> out;
  const msgpack::Value& value = decoded->value;
  const msgpack::Value* first = &value;
  std::size_t count = 1;
  if (const auto* array = value.as_array()) {
    first = array->data();
    count = array->size();
  }
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const msgpack::Value& element = first[i];
    auto message = read_message(element);
    if (message) {
      out.push_back(std::move(*message));
      continue;
    }
    if (log::enabled(log::Level::Warn)) {
      log::warn(kTarget, "alpaca_message_skipped", {{"fields", element_fields(element)}, {"detail", message.error()}});
    }
  }
  return out;
}

}  // namespace kova::provider::alpaca
