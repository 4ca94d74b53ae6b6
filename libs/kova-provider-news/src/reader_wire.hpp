// What kova and the page reader process say to each other: frames of a 32-bit little-endian
// length and a payload; each payload a kind byte, then fixed-width integers and strings of a
// 32-bit length and their bytes. The reader's answers are outside answers: decoding checks their
// sizes, their UTF-8 and the shape of every field, and refuses the whole answer at the first fault.
// A reader view comes as data (view_html.hpp) and kova writes its HTML: nothing the reader
// writes is markup in it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/provider/news/parse.hpp"
#include "page_read.hpp"

namespace kova::provider::news::reader {

// The largest request (a body within the 4 MiB cap and its addresses) and the largest answer
// (a reader view, a consent form, twenty entries) either side takes.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{6} << 20;
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;
inline constexpr std::size_t kFrameHeader = 4;
// A request's time is the CPU time its read may use; on the clock a read may take this many
// times as long, since readers share the processor with each other and with the rest of the
// machine, so that a read is not given up because others were busy.
inline constexpr int kClockStretch = 3;

enum class RequestKind : std::uint8_t {
  Page = 1,
  WireText = 2,
  Feed = 3,
  // Only the tests send these: a read that runs until it is ended from outside, and the
  // process's report of what its confinement refuses.
  Hold = 100,
  Probe = 101,
};

struct PageRequest {
  PageToRead page;
};
struct WireTextRequest {
  std::string_view html;
  std::string_view url;
};
struct FeedRequest {
  std::string_view bytes;
  std::string_view url;
  std::string_view charset;
  // The items whose HTML is read without the parser (parse::ItemHtml): those that stopped it in
  // the reads before, or every item.
  std::vector<std::uint32_t> without_parser;
  bool none_by_parser = false;
};
// The items a feed request may list.
inline constexpr std::size_t kItemsWithoutParser = 4;
struct HoldRequest {
  bool spin = true;            // runs until it is ended
  std::uint32_t keep_mib = 0;  // memory it takes and keeps
};
struct ProbeRequest {};

struct Request {
  // Milliseconds the read may take before it gives up on its own.
  std::uint32_t time_ms = 0;
  std::variant<PageRequest, WireTextRequest, FeedRequest, HoldRequest, ProbeRequest> what;
};

// The head of a request's frame, header included, written into `out` (cleared first); answers
// the bytes that follow it in the frame (the body, sent from where it is, without a copy).
std::string_view encode_request(const Request& request, std::string& out);
// The head `encode_request` wrote for a request whose last field was left empty, made the head of
// the same request with a last field of `bytes` (sent after the head, from where it is).
void set_last_field_size(std::string& head, std::size_t bytes);
// A request payload (without its header); its views point into `payload`.
std::optional<Request> decode_request(std::string_view payload);

// What the process says first, once: whether its system call filter is in force, and why not;
// and why it cannot read at all (a library it could not open), empty when it can: it then ends.
struct Hello {
  bool filtered = false;
  std::string note;
  std::string unable;
};

// The process's errno for each forbidden call it tried (0: the call was allowed).
struct ProbeReport {
  int socket_error = 0;
  int open_error = 0;
  int exec_error = 0;
};

// No answer: the read gave up.
struct NoAnswer {};
// The body is no feed. `undecoded` says why it read as no text at all when a library its charset
// needs could not be opened ("the Unicode library could not be opened: ..."); empty otherwise.
struct NotFeed {
  std::string undecoded;
};

// The answer of a feed read the parser stopped: the place of the item whose HTML it was reading.
// Written where the process is ending (its abort's signal handler), so into a frame of its own
// size without allocating.
inline constexpr std::size_t kParserStopFrame = kFrameHeader + 1 + 4;
void encode_parser_stop(std::uint32_t item, std::array<char, kParserStopFrame>& out) noexcept;
std::optional<std::uint32_t> decode_parser_stop(std::string_view payload);

using Answer = std::variant<NoAnswer, PageData, std::vector<FeedEntry>, NotFeed, ProbeReport>;

void encode_hello(const Hello& hello, std::string& out);
std::optional<Hello> decode_hello(std::string_view payload);

// The answer's frame, header included, written into `out` (cleared first).
void encode_answer(const Answer& answer, std::string& out);
void encode_answer(const std::optional<article::ViewData>& wire_view, std::string& out);

// The answer to a page request, its view written here; none when it is malformed or does not fit
// the request.
std::optional<PageRead> decode_page_answer(std::string_view payload, const PageToRead& asked);
// The answer to a wire text request: the view (written here) or nothing; none when malformed.
std::optional<std::optional<domain::NewsArticleView>> decode_wire_answer(std::string_view payload,
                                                                         std::string_view url);
// The answer to a feed request: the entries, or nothing when the body is no feed (and why it read
// as no text into `undecoded`, when given and the answer says); none when malformed.
std::optional<std::optional<std::vector<FeedEntry>>> decode_feed_answer(std::string_view payload,
                                                                        std::string* undecoded = nullptr);
std::optional<ProbeReport> decode_probe_answer(std::string_view payload);

// The length a frame header gives.
std::uint32_t frame_length(const char* header);

}  // namespace kova::provider::news::reader
