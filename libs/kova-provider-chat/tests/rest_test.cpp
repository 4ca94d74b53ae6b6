// The REST and storage operations against a loopback backend: URLs and query pairs, headers,
// blank and unreadable answers, failures and their log lines, uploads and downloads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/rows.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::chat {
namespace {

using testkit::Reply;
namespace fs = std::filesystem;

// Checks the text helpers alone, with no server and no runtime.
TEST(ChatRest, Texts) {
  EXPECT_EQ(rest_url("https://h", "chat_messages"), "https://h/rest/v1/chat_messages");
  EXPECT_EQ(encode_query({}), "");
  // A space becomes a plus sign and the asterisk stays as it is, while parentheses and commas are
  // percent-encoded. The é turns into its two UTF-8 bytes, C3 and A9.
  EXPECT_EQ(encode_query({{"select", "*"}, {"or", "(username.ilike.*a b*,x.eq.é)"}}),
            "?select=*&or=%28username.ilike.*a+b*%2Cx.eq.%C3%A9%29");
  const std::vector<std::string> ids{"a", "b-1", "c"};
  EXPECT_EQ(in_list_filter(ids), "in.(a,b-1,c)");
  // An empty list still gives a well-formed filter.
  EXPECT_EQ(in_list_filter({}), "in.()");
  // An id that would split the list, or close it, stays one quoted id.
  const std::vector<std::string> odd{"a,b", "c)", "say \"hi\"", "back\\slash", "plain"};
  // Only an id holding a comma, a parenthesis, a quote or a backslash is quoted here, and inside
  // the quotes a quote or backslash gets a backslash before it; "plain" stays bare. The raw string
  // needs its x delimiter because the expected text itself contains a parenthesis followed by a
  // quote, which would end an ordinary raw string.
  EXPECT_EQ(in_list_filter(odd), R"x(in.("a,b","c)","say \"hi\"","back\\slash",plain))x");
  // A doubled scheme is reduced to one host. The scheme also picks the socket's: https gives wss,
  // and http below gives ws with the port kept.
  EXPECT_EQ(realtime_socket_url(ChatEndpoint{"https://https://h.io", "k.e.y"}),
            "wss://h.io/realtime/v1/websocket?apikey=k.e.y&vsn=1.0.0");
  EXPECT_EQ(realtime_socket_url(ChatEndpoint{"http://127.0.0.1:5", "k"}),
            "ws://127.0.0.1:5/realtime/v1/websocket?apikey=k&vsn=1.0.0");
  // The carriage return and the line feed each become one space, hence two spaces, so a snippet
  // stays on one log line.
  EXPECT_EQ(response_snippet("a\r\nb"), "a  b");
  // The cut comes after 400 characters: 401 lose the last one and gain an ellipsis, while exactly
  // 400 pass unchanged.
  EXPECT_EQ(response_snippet(std::string(401, 'x')), std::string(400, 'x') + "\u2026");
  EXPECT_EQ(response_snippet(std::string(400, 'x')), std::string(400, 'x'));
  // In a path a space must be %20, not the plus sign used in queries, and the slash stays a
  // separator.
  EXPECT_EQ(storage_path("u1/a b.png"), "u1/a%20b.png");
  // Two dots in a row are turned down even inside a name, not just as a whole segment.
  EXPECT_EQ(storage_path("a..b"), std::nullopt);
  // A leading slash, a doubled slash and an empty path would all leave an empty segment, so none
  // of them yields a path.
  EXPECT_EQ(storage_path("/a"), std::nullopt);
  EXPECT_EQ(storage_path("a//b"), std::nullopt);
  EXPECT_EQ(storage_path(""), std::nullopt);
}

// A loopback server with a client, runtime and context aimed at it. The order of the members
// matters: they are built from top to bottom, and backend asks server for its address. A copied or
// moved Backend would hold a ctx that still points into the old one, so tests keep it in place as
// a local.
struct Backend {
  testkit::FakeServer server;
  ChatBackend backend{ChatEndpoint{server.base_url(), "anon"}, *http::Client::create({})};
  async::Runtime rt{async::RuntimeOptions{2, 2, nullptr}};
  // Holds the address of the backend member above, not a copy. The token "tok" is what the tests
  // look for in the authorization header and, in the log, must not find.
  RestContext ctx{&backend, "tok", {}};

  // Runs one operation to its end on the runtime. The dereference strips the wrapper that block_on
  // adds, so a test gets the operation's own result, value or error. The default argument is
  // evaluated at the call, so where names the test's line and not this one.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    return *kova::testkit::block_on(rt, std::move(task), where);
  }
};

// Turns an encoded query back into readable text in a single pass, so the tests can compare whole
// filters: "a+b%2Cc" gives "a b,c". A plus sign written as %2B comes out as a plus and is not
// turned into a space afterwards.
std::string decode_form(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // The two characters after the percent sign are read as hexadecimal: "2C" is 44, a comma. A
      // percent sign with fewer than two characters behind it fails the condition above and is
      // copied as it stands.
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Steps over the two digits; the loop's own increment then passes the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The requests are checked by position, so r[0] to r[4] follow the order of the calls that really
// send something. Adding or moving a call shifts these indices.
TEST(ChatRest, RequestsCarryTheirPairsHeadersAndBodies) {
  Backend b;
  b.server.route("GET", "/rest/v1/chat_user_profiles", Reply::json(R"([{"user_id":"u1","username":"ann"}])"));
  b.server.route("GET", "/rest/v1/chat_reactions", Reply::json("[]"));
  b.server.route("POST", "/rest/v1/chat_messages",
                 Reply::json(R"([{"id":"m1","channel_id":"c","sender_id":"me","created_at":"t"}])"));
  // White space alone counts as success for a deletion, as the empty text does for the group edit
  // below.
  b.server.route("DELETE", "/rest/v1/chat_blocks", Reply::text("  \n"));
  // The answer is a bare JSON string, not an object or an array of rows; its content is the new
  // group's id.
  b.server.route("POST", "/rest/v1/rpc/chat_create_group", Reply::json(R"("g-1")"));
  b.server.route("POST", "/rest/v1/rpc/chat_edit_group", Reply::text(""));

  // The search text is cleaned before it is put into the filter: parentheses, quote, asterisk and
  // outer spaces go, so it becomes ab and is sent as *ab* against both name columns. Left in, such
  // characters would change the filter's own syntax.
  auto people = b.run(search_people(b.ctx, " (a\"b*) "));
  ASSERT_TRUE(people);
  EXPECT_EQ(people->at(0).username, "ann");
  auto sent = b.run(send_message(b.ctx, ConversationKey::Channel, "c", "me", "hello", std::nullopt));
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->id, "m1");
  EXPECT_TRUE(b.run(unblock_user(b.ctx, "me", "x y")));
  auto group = b.run(create_group(b.ctx, "G", {"u2", "u1"}));
  ASSERT_TRUE(group);
  EXPECT_EQ(*group, "g-1");
  EXPECT_TRUE(b.run(edit_group(b.ctx, "g-1", std::nullopt, std::nullopt)));
  // No ids: nothing is sent.
  EXPECT_TRUE(b.run(load_reactions(b.ctx, {})));
  EXPECT_TRUE(b.run(load_profiles(b.ctx, {})));
  // Blank once cleaned: nothing is sent.
  EXPECT_TRUE(b.run(search_people(b.ctx, " %(*) ")));

  const auto r = b.server.requests();
  // Eight calls were made, but the last three had nothing to ask for and still succeeded, so five
  // requests remain.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(decode_form(r[0].query),
            "select=user_id,username,display_name,avatar_url,status&or=(username.ilike.*ab*,display_name.ilike.*ab*)"
            "&limit=12");
  // A read does not ask for its rows by this header. The message post below does, because its
  // result is built from the row in the answer.
  EXPECT_EQ(r[0].header("prefer"), std::nullopt);
  // The body is compared as exact text, so the order of the keys counts. A missing reply is
  // written out as null here.
  EXPECT_EQ(r[1].body, R"({"channel_id":"c","content":"hello","reply_to_id":null,"sender_id":"me"})");
  EXPECT_EQ(r[1].header("prefer"), "return=representation");
  EXPECT_EQ(r[1].header("content-type"), "application/json");
  EXPECT_EQ(decode_form(r[2].query), "blocker_id=eq.me&blocked_id=eq.x y");
  // Looks at the raw query, since decode_form would give the same text for an encoded space and a
  // literal one.
  EXPECT_EQ(r[2].query.find(' '), std::string::npos);
  // The members keep the caller's order, u2 before u1; they are not sorted.
  EXPECT_EQ(r[3].body, R"({"p_member_user_ids":["u2","u1"],"p_name":"G"})");
  // Unlike the message's missing reply, the two absent values of the edit are left out altogether
  // and not sent as null.
  EXPECT_EQ(r[4].body, R"({"p_group_id":"g-1"})");
  for (const auto& q : r) {
    EXPECT_EQ(q.header("apikey"), "anon");
    EXPECT_EQ(q.header("authorization"), "Bearer tok");
  }
}

// What a blank or empty answer means depends on the operation: a list cannot be read from it, the
// user's own profile is then simply absent, and a created conversation without a row is a failure.
TEST(ChatRest, BlankEmptyAndUnreadableAnswers) {
  // Set up before the first request, so that the lines logged by the calls below are captured.
  log::Capture capture;
  Backend b;
  b.server.route("GET", "/rest/v1/chat_channels", Reply::text(""));
  // The first array is valid by itself; the second value after it makes the whole answer
  // unreadable.
  b.server.route("GET", "/rest/v1/chat_blocks", Reply::json(R"([{"blocked_id":"u"}] [])"));
  b.server.route("POST", "/rest/v1/rpc/chat_my_profile", Reply::text(" \r\n "));
  b.server.route("POST", "/rest/v1/chat_dm_conversations", Reply::json("[]"));
  b.server.route("GET", "/rest/v1/chat_dm_conversations", Reply::json("[]"));
  b.server.route("POST", "/rest/v1/rpc/chat_delete_dm", Reply::text("not json"));

  auto channels = b.run(load_channels(b.ctx));
  ASSERT_FALSE(channels);
  EXPECT_EQ(channels.error().kind, ChatErrorKind::Unreadable);
  auto blocks = b.run(load_blocks(b.ctx, "me"));
  ASSERT_FALSE(blocks);
  EXPECT_EQ(blocks.error().kind, ChatErrorKind::Unreadable);
  auto own = b.run(load_own_profile(b.ctx));
  ASSERT_TRUE(own);
  // Success with an empty optional: the call worked and there is no profile.
  EXPECT_FALSE(*own);
  // The pair's conversation is looked up, then created; a created answer without a row fails.
  auto dm = b.run(start_dm(b.ctx, "b", "a"));
  ASSERT_FALSE(dm);
  EXPECT_EQ(dm.error().kind, ChatErrorKind::Unreadable);
  auto removed = b.run(delete_dm(b.ctx, "d"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, ChatErrorKind::Unreadable);

  const auto r = b.server.requests();
  // Channels, blocks and the profile took positions 0 to 2, so the lookup is at 3 and the creation
  // at 4.
  EXPECT_EQ(decode_form(r.at(3).query),
            "select=id,user1_id,user2_id,requested_by,accepted_at&user1_id=eq.a&user2_id=eq.b&limit=1");
  EXPECT_EQ(r.at(4).body, R"({"requested_by":"b","user1_id":"a","user2_id":"b"})");
  bool named = false;
  // The log line has to name the method and the table and give the place of the parse failure;
  // other lines may stand around it, so one match is enough.
  for (const auto& line : capture.lines("kova_provider_chat::rest")) {
    named = named || (line.starts_with("[chat] GET chat_blocks sent something unreadable: ") &&
                      line.find("line 1 column") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

TEST(ChatRest, FailedAnswersAreClassifiedAndLoggedShort) {
  log::Capture capture;
  Backend b;
  // Longer than the snippet limit, so the line break and the text behind it fall outside the
  // logged part.
  Reply long_404 = Reply::text(std::string(500, 'x') + "\nmore");
  long_404.status = 404;
  b.server.route("GET", "/rest/v1/chat_channels", long_404);
  // Status 403 alone would be Refused; the code in the body makes it Blocked.
  Reply blocked = Reply::json(R"({"code":"chat_blocked"})");
  blocked.status = 403;
  b.server.route("POST", "/rest/v1/chat_messages", blocked);
  b.server.route("GET", "/rest/v1/chat_blocks", Reply::status_only(503));
  b.server.route("GET", "/rest/v1/chat_group_members", Reply::status_only(401));

  EXPECT_EQ(b.run(load_channels(b.ctx)).error().kind, ChatErrorKind::Refused);
  EXPECT_EQ(b.run(send_message(b.ctx, ConversationKey::Group, "g", "me", "x", "r")).error().kind,
            ChatErrorKind::Blocked);
  EXPECT_EQ(b.run(load_blocks(b.ctx, "me")).error(), ChatError::server(503));
  EXPECT_EQ(b.run(load_own_memberships(b.ctx, "me")).error().kind, ChatErrorKind::SignedOut);

  const auto lines = capture.lines("kova_provider_chat::rest");
  ASSERT_FALSE(lines.empty());
  // The channels call failed first, so its line comes first: method, table, status, then 400
  // characters and the ellipsis.
  EXPECT_EQ(lines[0], "[chat] GET chat_channels -> 404: " + std::string(400, 'x') + "\u2026");
  // The user's token must not appear in any captured line.
  for (const auto& line : lines) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

// A message the backend read whole and never answered may be posted: Unconfirmed, not a passing
// failure to retry, and sent once. Other writes, and a message that never left, stay Unreachable.
TEST(ChatRest, AMessageTheBackendHadAndNeverAnsweredIsUnconfirmed) {
  Backend b;
  // The server takes the request in and then drops the connection without an answer, so the sender
  // cannot know whether the message was stored.
  b.server.route("POST", "/rest/v1/chat_messages", Reply::reset_connection());
  b.server.route("PATCH", "/rest/v1/chat_messages", Reply::reset_connection());
  const auto posted = b.run(send_message(b.ctx, ConversationKey::Channel, "c", "me", "hello", std::nullopt));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind, ChatErrorKind::Unconfirmed);
  EXPECT_FALSE(posted.error().retryable());
  std::size_t posts = 0;
  // The comparison counts as 0 or 1. A total of one shows that the post was not repeated after the
  // reset; a second one could put the message up twice.
  for (const auto& r : b.server.requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 1u);
  // The same reset on an edit stays Unreachable, which may be retried.
  EXPECT_EQ(b.run(edit_message(b.ctx, "m1", "hello", "2025-03-07T10:00:00Z")).error().kind,
            ChatErrorKind::Unreachable);

  std::uint16_t dead_port = 0;
  {
    // Lives only to obtain a port. It is gone at the end of the block, so nothing listens there
    // and the connection fails before the message is sent.
    testkit::FakeServer gone;
    dead_port = gone.port();
  }
  ChatBackend nobody{ChatEndpoint{"http://127.0.0.1:" + std::to_string(dead_port), "anon"}, *http::Client::create({})};
  // Points at nobody, which must therefore outlive the call. The runtime is still the one in b.
  RestContext none{&nobody, "tok", {}};
  EXPECT_EQ(b.run(send_message(none, ConversationKey::Channel, "c", "me", "hello", std::nullopt)).error().kind,
            ChatErrorKind::Unreachable);
}

// Every request carries the key and the user's token: redirected to another port, it is not
// followed, the other host receives nothing of it, and the failure says it was a redirect,
// whether the redirect is one the client refuses (307, 308) or one it never follows (300, 305,
// 399 with a Location).
TEST(ChatRest, RequestsFollowNoRedirectToAnotherHost) {
  for (const int status : {307, 308, 300, 305, 399}) {
    SCOPED_TRACE(status);
    testkit::FakeServer elsewhere;
    Backend b;
    const std::string to = elsewhere.base_url() + "/taken";
    b.server.route("POST", "/rest/v1/chat_messages", Reply::redirect(status, to));
    b.server.route("DELETE", "/rest/v1/chat_blocks", Reply::redirect(status, to));
    b.server.route("POST", "/rest/v1/rpc/chat_create_group", Reply::redirect(status, to));
    b.server.route("POST", "/storage/v1/object/chat-images/u1/a.png", Reply::redirect(status, to));
    b.server.route("GET", "/rest/v1/chat_channels", Reply::redirect(status, to));
    b.server.route("GET", "/storage/v1/object/authenticated/chat-images/u1/a.png", Reply::redirect(status, to));
    // A valid message row waits at the target, so a redirect that was followed would look like a
    // successful send and fail the test plainly.
    elsewhere.route("*", "/taken", Reply::json(R"([{"id":"m1","channel_id":"c","sender_id":"me","created_at":"t"}])"));

    auto sent = b.run(send_message(b.ctx, ConversationKey::Channel, "c", "me", "hello", std::nullopt));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ChatErrorKind::Redirected);
    EXPECT_EQ(b.run(unblock_user(b.ctx, "me", "u2")).error().kind, ChatErrorKind::Redirected);
    EXPECT_EQ(b.run(create_group(b.ctx, "G", {"u2"})).error().kind, ChatErrorKind::Redirected);
    // The escape ends after 89 because P is not a hexadecimal digit, so the data is one byte
    // followed by PNG.
    EXPECT_EQ(b.run(upload_object(b.ctx, "chat-images", "u1/a.png", "image/png", "\x89PNG")).error().kind,
              ChatErrorKind::Redirected);
    EXPECT_EQ(b.run(load_channels(b.ctx)).error().kind, ChatErrorKind::Redirected);
    // The process id keeps test runs going on at the same time from sharing a file.
    const auto file = fs::temp_directory_path() / ("kova-chat-redirect-" + std::to_string(::getpid()) + ".png");
    EXPECT_EQ(b.run(download_object(b.ctx, "chat-images", "u1/a.png", 1024, file)).error().kind,
              ChatErrorKind::Redirected);
    // The redirect's own body must not end up at the destination either.
    EXPECT_FALSE(fs::exists(file));
    // Six operations, six requests: none was sent again after its redirect.
    EXPECT_EQ(b.server.request_count(), 6u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

// Covers the size limit from both sides, with and without an announced length, then failures by
// status, and finally several downloads to one destination.
TEST(ChatRest, UploadsAndDownloads) {
  Backend b;
  const auto dir = fs::temp_directory_path() / ("kova-chat-rest-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::size_t limit = 1024;
  b.server.route("POST", "/storage/v1/object/chat-images/u1/a%20b.png", Reply::json("{}"));
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/exact.png", Reply::text(std::string(limit, 'e')));
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/over.png",
                 Reply::text(std::string(limit + 1, 'o')));
  Reply chunked = Reply::text(std::string(limit + 1, 'c'));
  // A chunked answer announces no length up front, so the limit can only be kept by counting the
  // bytes as they arrive.
  chunked.chunked = true;
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/chunked.png", chunked);
  Reply streamed;
  // 64 MiB against a limit of 1 KiB, enough to tell an early stop from reading to the end.
  streamed.stream_bytes = 64u * 1024 * 1024;
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/endless.png", streamed);
  Reply denied = Reply::json(R"({"code":"chat_blocked"})");
  denied.status = 401;
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/denied.png", denied);
  b.server.route("GET", "/storage/v1/object/authenticated/chat-images/missing.png", Reply::status_only(404));

  EXPECT_TRUE(b.run(upload_object(b.ctx, image_bucket, "u1/a b.png", "image/png", "PNGDATA")));
  EXPECT_EQ(b.server.requests().at(0).body, "PNGDATA");
  EXPECT_EQ(b.server.requests().at(0).header("content-type"), "image/png");
  EXPECT_EQ(b.run(upload_object(b.ctx, image_bucket, "../x", "image/png", "x")).error().kind, ChatErrorKind::Refused);

  // The name serves twice, as the object's path in the bucket and as the file's name in the test
  // directory.
  auto fetch = [&](std::string_view name) {
    return b.run(download_object(b.ctx, image_bucket, name, limit, dir / std::string(name)));
  };
  EXPECT_TRUE(fetch("exact.png"));
  // The limit is inclusive: 1024 bytes are stored whole, and 1025 fail as MessageTooLong.
  EXPECT_EQ(fs::file_size(dir / "exact.png"), limit);
  EXPECT_EQ(fetch("over.png").error().kind, ChatErrorKind::MessageTooLong);
  EXPECT_EQ(fetch("chunked.png").error().kind, ChatErrorKind::MessageTooLong);
  EXPECT_EQ(fetch("endless.png").error().kind, ChatErrorKind::MessageTooLong);
  // Reading stopped near the limit, not at the end of the stream.
  EXPECT_LT(b.server.streamed_bytes(), 32u * 1024 * 1024);
  // The body holds chat_blocked, which would give Blocked if it were classified. SignedOut shows
  // that the status alone decided.
  EXPECT_EQ(fetch("denied.png").error().kind, ChatErrorKind::SignedOut);  // the body is not read
  EXPECT_EQ(fetch("missing.png").error().kind, ChatErrorKind::Refused);
  EXPECT_EQ(fetch("a/../b.png").error().kind, ChatErrorKind::Refused);

  // Fetches of one picture at once each write a temporary file of their own.
  std::vector<async::JoinHandle<std::expected<void, ChatError>>> running;
  for (int i = 0; i < 6; ++i) {
    running.push_back(b.rt.spawn(download_object(b.ctx, image_bucket, "exact.png", limit, dir / "same.png")));
  }
  // All six must finish before the directory is looked at, since a running download may still have
  // its temporary file there.
  for (auto& h : running) EXPECT_TRUE(*h.join_blocking());
  EXPECT_EQ(fs::file_size(dir / "same.png"), limit);
  for (const auto& entry : fs::directory_iterator(dir)) {
    // A leftover temporary file would show up here by its extension, whether from these six or
    // from the failed downloads above.
    EXPECT_EQ(entry.path().extension(), ".png") << entry.path();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kova::provider::chat
