// The option stream's MessagePack messages: client actions out, server frames in.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "kova/log/log.hpp"
#include "kova/msgpack/msgpack.hpp"
#include "kova/provider/alpaca/option_stream.hpp"

namespace kova::provider::alpaca {

namespace {

// Writes client actions as MessagePack and reads server frames back. OptionFrameReader::open finds
// where the entries start and checks each one; next() then decodes them again one at a time and
// passes them to read_message, which accepts a map or an array. Broken MessagePack fails the whole
// frame, while a sound entry with unfit fields is skipped, counted and logged by the destructor.
// The reader works on a view, so the frame's bytes must outlive it.
constexpr std::string_view kTarget = "kova.options";

// The fields of a message in the order an array-shaped message holds them.
constexpr std::string_view kFieldOrder[] = {"T", "msg", "code", "S", "bp", "ap", "bs", "as", "t"};

using ReadResult = std::expected<void, std::string>;

// Nil leaves the field unset, as if the key were absent. A value of another type is an error, and
// read_message then gives up the whole message.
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
    // A nil type leaves has_type false, so the message is later refused with "T is missing".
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
      // Keys that are not text are passed over, as unknown names are in read_field.
      if (!key) continue;
      if (auto ok = read_field(m, *key, v, has_type); !ok) return std::unexpected(ok.error());
    }
  } else if (const auto* array = element.as_array()) {
    // Array entries are matched by position: ["success", "connected"] fills the type and msg and
    // leaves the rest unset. Entries past the ninth are ignored.
    const std::size_t n = std::min(array->size(), std::size(kFieldOrder));
    for (std::size_t i = 0; i < n; ++i) {
      if (auto ok = read_field(m, kFieldOrder[i], (*array)[i], has_type); !ok) return std::unexpected(ok.error());
    }
  } else {
    return std::unexpected("not a map or an array");
  }
  // Empty maps and empty arrays end here too, since nothing set the type.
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

// Gives the bytes of one action. Only the auth action can return an error, and that one is marked
// as not worth retrying, since the same missing or invalid secret would fail again.
std::expected<std::string, ProviderError> encode_client_action(const ClientAction& action) {
  msgpack::Writer w;
  if (const auto* auth = std::get_if<AuthAction>(&action)) {
    if (!auth->secret || !auth->secret->valid()) {
      return std::unexpected(ProviderError{false, ProviderId::Alpaca, ProviderErrorKind::Internal});
    }
    // The header announces three pairs, so exactly three keys with their values must follow;
    // adding one means raising the count.
    w.map_header(3).string("action").string("auth").string("key").string(auth->key).string("secret");
    w.string(auth->secret->view());
    return w.take();
  }
  const auto& contracts = std::get<ContractsAction>(action);
  w.map_header(2).string("action").string(contracts.action).string("quotes");
  // The length goes before the entries and must equal the number of symbols written by the loop.
  // An empty set is sent as an array of length zero.
  w.array_header(static_cast<std::uint32_t>(contracts.quotes.size()));
  for (const auto& symbol : contracts.quotes) w.string(symbol);
  return w.take();
}

namespace {

ProviderError malformed() { return ProviderError{true, ProviderId::Alpaca, ProviderErrorKind::MalformedResponse}; }

// Where an array's entries begin and how many it announces, when the bytes start with an array.
std::optional<std::pair<std::size_t, std::size_t>> array_start(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b = static_cast<unsigned char>(bytes[0]);
  const auto be = [&](std::size_t width) -> std::optional<std::pair<std::size_t, std::size_t>> {
    // Pointing at the end with one entry makes open() decode nothing, fail, and report the frame
    // as malformed.
    if (bytes.size() < 1 + width) return std::pair{bytes.size(), std::size_t{1}};  // truncated: one entry fails
    std::size_t n = 0;
    // The length is big-endian: bytes dc 01 02 give 1 * 256 + 2 = 258 entries, starting at offset
    // 3.
    for (std::size_t i = 1; i <= width; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    return std::pair{1 + width, n};
  };
  // Short arrays keep their length in the low four bits: 0x93 means three entries from offset 1.
  if (b >= 0x90 && b <= 0x9f) return std::pair{std::size_t{1}, std::size_t{b & 0x0fu}};
  if (b == 0xdc) return be(2);
  if (b == 0xdd) return be(4);
  // Any other first byte means the frame is itself one entry, read from offset 0.
  return std::nullopt;
}

}  // namespace

// Checks each announced entry before handing out a reader. An empty array opens normally and
// yields no messages.
std::expected<OptionFrameReader, ProviderError> OptionFrameReader::open(std::string_view bytes) {
  const auto array = array_start(bytes);
  const std::size_t offset = array ? array->first : 0;
  const std::size_t entries = array ? array->second : 1;
  // Checked whole first, one entry at a time, as a decode of the frame would be: a frame that
  // is not MessagePack delivers nothing. An entry sits one level below the frame's array.
  const std::size_t depth = array ? msgpack::kDefaultDepthLimit - 1 : msgpack::kDefaultDepthLimit;
  std::size_t at = offset;
  for (std::size_t i = 0; i < entries; ++i) {
    // substr throws when its start lies past the end, so the start is capped at the size; the
    // decode then fails on empty input instead.
    auto entry = msgpack::decode(bytes.substr(std::min(at, bytes.size())), depth);
    if (!entry) return std::unexpected(malformed());
    at += entry->consumed;
  }
  return OptionFrameReader(bytes, offset, entries);
}

// Zeroing the source's counts leaves it with nothing to read and nothing to log, so the skip
// warning is written once, by the final owner.
OptionFrameReader::OptionFrameReader(OptionFrameReader&& other) noexcept
    : bytes_(other.bytes_),
      offset_(other.offset_),
      left_(std::exchange(other.left_, 0)),
      skipped_(std::exchange(other.skipped_, 0)),
      first_fields_(std::move(other.first_fields_)),
      first_failure_(std::move(other.first_failure_)) {}

OptionFrameReader::~OptionFrameReader() {
  if (skipped_ == 0 || !log::enabled(log::Level::Warn)) return;
  log::warn(kTarget, "alpaca_message_skipped",
            {{"count", skipped_}, {"fields", first_fields_}, {"detail", first_failure_}});
}

std::optional<ServerMessage> OptionFrameReader::next() {
  while (left_ > 0) {
    // Counted down before decoding, and the offset moves on before the fields are read, so a
    // refused entry is stepped over and the loop always ends.
    --left_;
    auto entry = msgpack::decode(bytes_.substr(offset_), msgpack::kDefaultDepthLimit);
    if (!entry) break;  // not after open() checked the frame
    offset_ += entry->consumed;
    auto message = read_message(entry->value);
    if (message) return std::move(*message);
    if (skipped_++ == 0) {
      // Only the first refused entry is described; later ones just raise the count.
      first_fields_ = element_fields(entry->value);
      first_failure_ = message.error();
    }
  }
  // Keeps later calls returning none, also when the loop was left by the break.
  left_ = 0;
  return std::nullopt;
}

// Gives an error only when open() refuses the frame. Skipped entries are missing from the list,
// which may be empty, and their warning is logged as the reader goes out of scope.
std::expected<std::vector<ServerMessage>, ProviderError> decode_option_frame(std::string_view bytes) {
  auto reader = OptionFrameReader::open(bytes);
  if (!reader) return std::unexpected(reader.error());
  std::vector<ServerMessage> out;
  while (auto message = reader->next()) out.push_back(std::move(*message));
  return out;
}

}  // namespace kova::provider::alpaca
