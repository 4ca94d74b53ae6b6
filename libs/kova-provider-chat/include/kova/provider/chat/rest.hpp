// The chat's REST rows and procedures under "/rest/v1/" and its object storage under
// "/storage/v1/object/": five request operations that report every failure as a ChatError and
// log the backend's own words, and the URL and filter texts they and the socket use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/http/message.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/chat/backend.hpp"
#include "kova/provider/chat/chat_error.hpp"

namespace kova::provider::chat {

inline constexpr std::string_view rest_log_target = "kova_provider_chat::rest";
inline constexpr std::string_view image_bucket = "chat-images";
inline constexpr std::size_t image_download_limit = 10u * 1024 * 1024;

// Ordered (key, value) pairs; values go in unencoded and are encoded once, in order.
using Query = std::vector<std::pair<std::string, std::string>>;

// Base URL + "/rest/v1/" + path, nothing trimmed.
std::string rest_url(std::string_view base_url, std::string_view path);
// "?k=v&..." in application/x-www-form-urlencoded form (space as '+', letters, digits and
// "*-._" kept, every other byte percent-encoded); empty for no pairs.
std::string encode_query(const Query& query);
// "in.(a,b)". An id holding ',', '(', ')', '"', '\' or white space is double-quoted with '"'
// and '\' escaped, so that it stays one id; plain ids go in as they are.
std::string in_list_filter(std::span<const std::string> ids);
// "wss://" (from https) or "ws://" (from http), the host and path of the base, then
// "/realtime/v1/websocket?apikey=<key>&vsn=1.0.0".
std::string realtime_socket_url(const ChatEndpoint& endpoint);
// The body on one line for a log: CR and LF each become a space; past 400 characters the first
// 400 and "…".
std::string response_snippet(std::string_view body);

// What every request needs: the backend and the signed-in user's access token (a copy the
// caller holds for the request's life).
struct RestContext {
  const ChatBackend* backend = nullptr;
  std::string_view access_token;
  async::CancellationToken token;
};

// GET <path>: the body read as an array of rows (Row has a json_record).
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> get_rows(const RestContext& ctx, std::string_view path,
                                                                 Query query);
// A write (POST, PATCH, DELETE) with "Prefer: return=representation": the rows written, none for
// a blank body.
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> write_rows(const RestContext& ctx, http::Method method,
                                                                   std::string_view path, Query query,
                                                                   std::optional<json::Value> body);
// POST <path> as write_rows does, for a row that must not be written twice (a message): when the
// backend had the request whole and never answered, the failure is Unconfirmed (the row may be
// there), never Unreachable. Instantiated for MessageRow.
template <class Row>
async::Task<std::expected<std::vector<Row>, ChatError>> post_rows_once(const RestContext& ctx, std::string_view path,
                                                                       json::Value body);
// POST rpc/<name>: one JSON value, null for a blank body.
async::Task<std::expected<json::Value, ChatError>> call_rpc(const RestContext& ctx, std::string_view name,
                                                           json::Value body);

// POST /storage/v1/object/<bucket>/<path> with the bytes (120 s).
async::Task<std::expected<void, ChatError>> upload_object(const RestContext& ctx, std::string_view bucket,
                                                          std::string_view object_path, std::string_view content_type,
                                                          std::string bytes);
// GET /storage/v1/object/authenticated/<bucket>/<path> into `destination`: read to the limit and
// no further, written under a temporary name of its own, synced, renamed into place.
async::Task<std::expected<void, ChatError>> download_object(const RestContext& ctx, std::string_view bucket,
                                                            std::string_view object_path, std::size_t limit,
                                                            std::filesystem::path destination);

// The storage path with each '/'-separated segment percent-encoded; none when it holds "..",
// starts with '/', or has an empty segment.
std::optional<std::string> storage_path(std::string_view object_path);

}  // namespace kova::provider::chat
