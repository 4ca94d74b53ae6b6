// The chat commands through the real executable against a loopback community backend: a
// session (sign in, subscribe, a live message, load, send, attach, fetch twice), every command's
// main path and a failure, the widget-window rule, and no token text on disk or in the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "kova/testkit/process_state.hpp"
#include "large_frames.hpp"

namespace kova::app {
namespace {

using testkit::Reply;
namespace fs = std::filesystem;

// Runs the chat commands in a real headless app against a local fake of the community backend, and
// checks both ends: the answers and channel events the app gives, and the requests the fake
// recorded. Community sets default routes, a test replaces those that must behave differently, and
// options_for points the app at the fake. Signed-in tests go through request_chat_code,
// submit_chat_code and subscribe_chat, then wait for events on their channel. Frames are pushed
// only after socket_joined. A test that restarts the app reuses its folder, so local state carries
// over.
constexpr std::string_view kAccess = "ACCESS-chat-e2e-55d1";
// Both tokens are distinctive texts, so a search through the files and the log can recognise them.
constexpr std::string_view kRefresh = "REFRESH-chat-e2e-0c7e";
// The eight-byte PNG signature. Pictures in the tests are this plus filler, so their sizes are 8
// more than the filler.
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n";

// The backend with a reply for each request the main session makes. Routing a method and path
// again replaces the earlier reply, also while the app is running; the tests use this to change
// the backend's behaviour halfway through.
struct Community {
  testkit::FakeServer server;
  Community() {
    // The same answer serves the sign-in and the token renewal, so a renewed session is still the
    // user "me".
    const std::string answer = R"({"access_token":")" + std::string(kAccess) + R"(","refresh_token":")" +
                               std::string(kRefresh) + R"(","expires_in":3600,"user":{"id":"me","email":"me@x.io"}})";
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    server.route("POST", "/auth/v1/verify", Reply::json(answer));
    server.route("POST", "/auth/v1/token", Reply::json(answer));
    server.route("POST", "/auth/v1/logout", Reply::status_only(204));
    server.route("GET", "/rest/v1/chat_channels", Reply::json(R"([{"id":"c1","name":"General"}])"));
    for (std::string table : {"chat_dm_conversations", "chat_group_members", "chat_blocks", "chat_reactions"}) {
      server.route("GET", "/rest/v1/" + table, Reply::json("[]"));
    }
    server.route("GET", "/rest/v1/chat_user_profiles",
                 Reply::json(R"([{"user_id":"bob","username":"bob","display_name":"Bob","status":"online"}])"));
    server.route("GET", "/rest/v1/chat_messages",
                 Reply::json(R"([{"id":"m1","channel_id":"c1","sender_id":"bob","content":"hello",)"
                             R"("created_at":"2025-03-07T10:00:00+00:00"}])"));
    server.route("POST", "/rest/v1/chat_messages",
                 Reply::json(R"([{"id":"m2","channel_id":"c1","sender_id":"me","content":"hi",)"
                             R"("created_at":"2025-03-07T10:01:00+00:00"}])"));
    // An empty list means that no row was changed. The status is a success, yet the app has to
    // treat an edit or a delete answered like this as refused.
    server.route("PATCH", "/rest/v1/chat_messages", Reply::json("[]"));
    server.route("POST", "/rest/v1/chat_reactions", Reply::json("[]"));
    server.route("POST", "/rest/v1/chat_reports", Reply::json("[]"));
    // A conflict, so blocking someone fails after the request has gone out.
    server.route("POST", "/rest/v1/chat_blocks", Reply::status_only(409));
    // The visibility has a capital letter, which the app does not recognise, and there is no bio;
    // the profile checks rely on both.
    server.route("POST", "/rest/v1/rpc/chat_my_profile",
                 Reply::json(R"([{"user_id":"me","username":"mine","contact_visibility":"Community"}])"));
    server.route("POST", "/rest/v1/rpc/chat_update_my_profile", Reply::json("[]"));
    // This call answers with a bare JSON string, the new group's id, and not with a list of rows.
    server.route("POST", "/rest/v1/rpc/chat_create_group", Reply::json(R"("g-new")"));
    server.route("POST", "/rest/v1/rpc/chat_edit_group", Reply::status_only(403));
    server.route("POST", "/rest/v1/rpc/chat_delete_dm", Reply::text(""));
    server.route("GET", "/rest/v1/chat_dm_conversations", Reply::json("[]"));
    server.route("POST", "/rest/v1/chat_dm_conversations",
                 Reply::json(R"([{"id":"d-new","user1_id":"me","user2_id":"zed","requested_by":"me"}])"));
    // The name of an uploaded object is chosen by the app, so the route matches whatever follows
    // the folder.
    server.route("POST", "/storage/v1/object/chat-images/*", Reply::json("{}"));
    server.route("GET", "/storage/v1/object/authenticated/chat-images/c1/bob/p.png",
                 Reply::text(std::string(kPng) + "pixels", "image/png"));
    // The socket accepts the app's frames and answers none of them; what the app receives on it is
    // what a test pushes.
    server.websocket("/realtime/v1/websocket", testkit::WsRoute{{}, [](const testkit::Frame&) {
                                                                  return std::vector<testkit::Frame>{};
                                                                }});
  }
  // Returns copies in the order recorded, so back() is the latest request. It must not be used on
  // an empty result, so callers first make sure that a request was sent. The path is matched by
  // its beginning and does not include the query, which is a separate member.
  std::vector<testkit::RecordedRequest> requests(std::string_view method, std::string_view prefix) const {
    std::vector<testkit::RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == method && r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

// The folder belongs to the caller and outlives the app, so a second app given the same one finds
// what the first left there.
test_support::HeadlessOptions options_for(const Community& c, const fs::path& folder) {
  test_support::HeadlessOptions o;
  o.endpoints = {{"community", c.server.base_url()}};
  o.env = {{"KOVA_CHAT_ANON_KEY", "anon-e2e"}};
  o.folder = folder;
  return o;
}

std::string type_of(const json::Value& v) { return v.find("type")->as_string(); }

// Whether the realtime socket has joined (its presence sent) within 20 s: a frame the fake sends
// to no session is lost.
bool socket_joined(Community& c) {
  return testkit::wait_until(
      [&] {
        const auto frames = c.server.ws_received();
        // The joining is read from what the app sent: its presence frame reaches the fake only
        // over an open socket.
        return std::any_of(frames.begin(), frames.end(),
                           [](const auto& f) { return f.data.find(R"("event":"presence")") != std::string::npos; });
      },
      std::chrono::seconds(20));
}

TEST(ChatCommandsEndToEnd, SignedOutAndTheWidgetRule) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // The picture folder exists as soon as the app is ready, before a picture has been asked for.
  EXPECT_TRUE(fs::is_directory(kova.data_root() / "chat-images"));
  struct Case {
    std::string_view cmd;
    std::string_view args;
  };
  // The arguments are well formed, but some could not succeed anyway, such as the file /nope. The
  // expected answer is the same for each, so the missing sign-in is reported ahead of such
  // problems.
  const Case signed_out[] = {
      {"load_chat_profile", "{}"},
      {"save_chat_profile", R"({"input":{}})"},
      {"search_chat_people", R"({"input":{"query":""}})"},
      {"send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})"},
      {"edit_chat_message", R"({"input":{"messageId":"m1","content":"hi"}})"},
      {"delete_chat_message", R"({"input":{"messageId":"m1"}})"},
      {"report_chat_message", R"({"input":{"messageId":"m1","reason":""}})"},
      {"toggle_chat_reaction", R"({"input":{"messageId":"m1","emoji":"+"}})"},
      {"start_chat_dm", R"({"input":{"userId":"zed"}})"},
      {"delete_chat_dm", R"({"input":{"conversationId":"d1"}})"},
      {"create_chat_group", R"({"input":{"name":"G","memberUserIds":[]}})"},
      {"edit_chat_group", R"({"input":{"conversationId":"g1"}})"},
      {"set_chat_block", R"({"input":{"userId":"zed","blocked":true}})"},
      {"fetch_chat_image", R"({"input":{"path":"c1/bob/p.png"}})"},
      {"attach_chat_image", R"({"input":{"conversationId":"c1","filePath":"/nope"}})"},
  };
  for (const auto& k : signed_out) {
    auto answer = kova.call(k.cmd, k.args);
    ASSERT_FALSE(answer.ok) << k.cmd << ": " << answer.line;
    // Stops before the next line would dereference a missing code, and prints at most the last
    // 3000 characters of the log.
    ASSERT_NE(answer.result.find("code"), nullptr) << k.cmd << answer.line << kova.err().substr(kova.err().size() > 3000 ? kova.err().size() - 3000 : 0);
    EXPECT_EQ(answer.result.find("code")->as_string(), "chat_signed_out") << k.cmd;
  }
  // Loading messages reports the missing sign-in differently from the commands above: the code is
  // chat_unavailable and the message carries the reason.
  auto page = kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})");
  ASSERT_FALSE(page.ok);
  EXPECT_EQ(page.result.find("code")->as_string(), "chat_unavailable");
  EXPECT_EQ(page.result.find("message")->as_string(), "not signed in");
  // Presence and read marks need no sign-in; presence is the main window's alone.
  EXPECT_TRUE(kova.call("set_chat_presence", R"({"input":{"presence":"offline"}})").ok);
  // The same kind of call from a widget window is refused, whatever the sign-in state.
  EXPECT_FALSE(kova.call("set_chat_presence", R"({"input":{"presence":"online"}})", "widget-1").ok);
  EXPECT_TRUE(kova.call("mark_all_chat_read", "{}", "widget-1").ok);
  // None of the calls above read a table from the backend while signed out.
  EXPECT_TRUE(c.requests("GET", "/rest/v1").empty());
}

// The steps share one session and build on each other. Checks on the latest recorded request hold
// only right after the call they belong to, so a new step should not be put between a call and its
// check.
TEST(ChatCommandsEndToEnd, OneSessionThroughEveryCommand) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  // The fake accepts whatever code it is sent; the user comes from its verify reply.
  auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
  ASSERT_TRUE(signed_in.ok) << signed_in.line;
  ASSERT_EQ(signed_in.result.find("state")->as_string(), "signedIn");

  // The channel number is chosen by the caller, and the events of this subscription arrive under
  // it.
  auto subscribed = kova.call("subscribe_chat", R"({"onEvent":{"$channel":7}})");
  ASSERT_TRUE(subscribed.ok) << subscribed.line;
  auto first = kova.wait_channel(7, 1);
  ASSERT_EQ(first.size(), 1u);
  // A subscriber first gets a reset with the state known so far, which may still be empty if the
  // sync has not finished.
  EXPECT_EQ(type_of(first[0]), "reset");
  // The sync's picture arrives with the channel.
  bool synced = false;
  for (int i = 0; i < 10 && !synced; ++i) {
    for (const auto& e : kova.wait_channel(7, 1)) {
      // The fake has one channel and no direct conversations or groups, so a finished sync shows
      // exactly one conversation.
      if (type_of(e) == "reset" && e.find("conversations")->as_array().size() == 1) synced = true;
    }
  }
  ASSERT_TRUE(synced);
  // A message from the socket, once the socket has joined (the sync may come from the sign-in
  // before the socket is open, and a frame sent to no session is lost).
  ASSERT_TRUE(socket_joined(c));
  c.server.ws_send_all(
      {testkit::FrameKind::Text,
       R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
       R"("type":"INSERT","record":{"id":"m7","channel_id":"c1","sender_id":"bob","content":"live",)"
       R"("created_at":"2025-03-07T10:02:00+00:00"}}}})"});
  // Events of other types can arrive around the message, so several waits are allowed and anything
  // else is passed over.
  bool live = false;
  for (int i = 0; i < 10 && !live; ++i) {
    for (const auto& e : kova.wait_channel(7, 1)) live = live || type_of(e) == "message";
  }
  EXPECT_TRUE(live);

  auto page = kova.call("load_chat_messages", R"({"request":{"conversationId":"c1","beforeMessageId":null}})");
  ASSERT_TRUE(page.ok) << page.line;
  // The message row holds only the sender's id; the handle comes from the profile row of the same
  // user.
  EXPECT_EQ(page.result.find("messages")->as_array().at(0).find("sender")->find("handle")->as_string(), "bob");
  // One message is all the backend has, so there is no older page to ask for.
  EXPECT_FALSE(page.result.find("hasMore")->as_bool());

  ASSERT_TRUE(kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})").ok);
  // The sender is taken from the session, and a message that replies to nothing says so with an
  // explicit null.
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_messages").back().body,
            R"({"channel_id":"c1","content":"hi","reply_to_id":null,"sender_id":"me"})");

  // A delete the backend applied to no row is refused, with its notice.
  auto deleted = kova.call("delete_chat_message", R"({"input":{"messageId":"m1"}})");
  ASSERT_FALSE(deleted.ok);
  EXPECT_EQ(deleted.result.find("code")->as_string(), "chat_unavailable");
  // Deleting is an update that empties the text and sets a flag. The row itself is not removed, so
  // the request is a PATCH.
  EXPECT_EQ(c.requests("PATCH", "/rest/v1/chat_messages").back().body, R"({"content":"","deleted":true})");
  bool notice = false;
  for (int i = 0; i < 10 && !notice; ++i) {
    for (const auto& e : kova.wait_channel(7, 1)) {
      // Connection events may carry no text, so the type is checked before the message is read as
      // a string.
      if (type_of(e) == "connection" && e.find("message")->is_string()) {
        notice = e.find("message")->as_string() == "The community refused that.";
      }
    }
  }
  EXPECT_TRUE(notice);

  // The lookup finds no reaction of this user, since that route answers an empty list, so the
  // toggle adds one.
  EXPECT_TRUE(kova.call("toggle_chat_reaction", R"({"input":{"messageId":"m1","emoji":"+"}})").ok);
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_reactions").back().body,
            R"({"emoji":"+","message_id":"m1","user_id":"me"})");
  // The reason is passed on as typed, with its leading blank and line break.
  EXPECT_TRUE(kova.call("report_chat_message", R"({"input":{"messageId":"m1","reason":" spam\n"}})").ok);
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_reports").back().body,
            R"({"message_id":"m1","reason":" spam\n","reporter_id":"me"})");

  auto profile = kova.call("load_chat_profile");
  ASSERT_TRUE(profile.ok) << profile.line;
  // An unrecognised visibility falls back to the most closed one, so an odd value from the backend
  // does not open the profile.
  EXPECT_EQ(profile.result.find("contactVisibility")->as_string(), "private");
  // A bio missing from the row reads as empty text.
  EXPECT_EQ(profile.result.find("bio")->as_string(), "");
  // An empty text is a change and is sent, which clears the bio; a null means "leave as it is" and
  // the field is omitted.
  ASSERT_TRUE(kova.call("save_chat_profile", R"({"input":{"bio":"","displayName":null}})").ok);
  EXPECT_EQ(c.requests("POST", "/rest/v1/rpc/chat_update_my_profile").back().body, R"({"p_bio":""})");
  // The blanks and the parenthesis must not make the command fail. The fake returns its one
  // profile whatever is asked, so this says nothing about how the query filters.
  auto people = kova.call("search_chat_people", R"({"input":{"query":" bo(b "}})");
  ASSERT_TRUE(people.ok) << people.line;
  EXPECT_EQ(people.result.as_array().size(), 1u);

  // No conversation with this user exists in the fake, so one is created, and the answer is the id
  // from the inserted row.
  auto dm = kova.call("start_chat_dm", R"({"input":{"userId":"zed"}})");
  ASSERT_TRUE(dm.ok) << dm.line;
  EXPECT_EQ(dm.result.as_string(), "d-new");
  EXPECT_TRUE(kova.call("delete_chat_dm", R"({"input":{"conversationId":"d-new"}})").ok);
  // Naming a member twice is accepted.
  auto group = kova.call("create_chat_group", R"({"input":{"name":"G","memberUserIds":["b","b"]}})");
  ASSERT_TRUE(group.ok) << group.line;
  EXPECT_EQ(group.result.as_string(), "g-new");
  // An empty member list is sent as an empty list, while the name, which was not given, is left
  // out. The backend's 403 becomes the refusal checked below.
  auto edited = kova.call("edit_chat_group", R"({"input":{"conversationId":"g-new","memberUserIds":[]}})");
  ASSERT_FALSE(edited.ok);
  EXPECT_EQ(edited.result.find("message")->as_string(), "the community refused that");
  EXPECT_EQ(c.requests("POST", "/rest/v1/rpc/chat_edit_group").back().body,
            R"({"p_group_id":"g-new","p_member_user_ids":[]})");
  // Blocking oneself is refused within the app. The check that no block request was recorded has
  // to come before the next call, which does send one.
  auto self_block = kova.call("set_chat_block", R"({"input":{"userId":"me","blocked":true}})");
  ASSERT_FALSE(self_block.ok);
  EXPECT_EQ(self_block.result.find("code")->as_string(), "chat_unavailable");
  EXPECT_TRUE(c.requests("POST", "/rest/v1/chat_blocks").empty());
  // This one goes out, and the backend's conflict makes the command fail.
  auto blocked = kova.call("set_chat_block", R"({"input":{"userId":"zed","blocked":true}})");
  ASSERT_FALSE(blocked.ok);
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_blocks").back().body, R"({"blocked_id":"zed","blocker_id":"me"})");

  // Pictures: a FIFO is refused at once, a PNG goes up and is posted, a hosted one is cached.
  const fs::path fifo = folder.path() / "pipe.png";
  // Opening a FIFO for reading normally blocks until something writes to it, and nothing here
  // does. An app that simply opened the path would hang instead of answering.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = kova.call("attach_chat_image", R"({"input":{"conversationId":"c1","filePath":")" + fifo.string() + "\"}}");
  ASSERT_FALSE(piped.ok);
  EXPECT_EQ(piped.result.find("code")->as_string(), "chat_unavailable");
  // A sparse file of 1 GiB is refused by its size alone: nothing is read into memory or sent.
  const fs::path huge = folder.path() / "huge.png";
  {
    // The file starts with a real PNG signature, so its size is the reason for the refusal. The
    // inner scope closes it before it is resized.
    std::ofstream out(huge, std::ios::binary);
    out << kPng;
  }
  // Extends the file to 1,073,741,824 bytes without writing them.
  fs::resize_file(huge, std::uintmax_t{1} << 30);
  auto oversized = kova.call("attach_chat_image", R"({"input":{"conversationId":"c1","filePath":")" + huge.string() + "\"}}");
  ASSERT_FALSE(oversized.ok);
  EXPECT_EQ(oversized.result.find("code")->as_string(), "chat_message_too_long") << oversized.line;
  // Neither the FIFO nor the huge file led to an upload.
  EXPECT_TRUE(c.requests("POST", "/storage/v1/object/chat-images/").empty());
  fs::remove(huge);  // the folder is read back whole at the end
  const fs::path picture = folder.path() / "shot.png";
  {
    // The scope ends before the command runs, so all 8 + 2040 = 2048 bytes are in the file when
    // the app reads it.
    std::ofstream out(picture, std::ios::binary);
    out << kPng << std::string(2040, 'x');
  }
  auto attached =
      kova.call("attach_chat_image", R"({"input":{"conversationId":"c1","filePath":")" + picture.string() + "\"}}");
  ASSERT_TRUE(attached.ok) << attached.line;
  const auto upload = c.requests("POST", "/storage/v1/object/chat-images/").back();
  // The object is stored under the conversation and then the sender.
  EXPECT_TRUE(upload.path.starts_with("/storage/v1/object/chat-images/c1/me/"));
  EXPECT_TRUE(upload.path.ends_with(".png"));
  EXPECT_EQ(upload.header("content-type"), "image/png");
  EXPECT_EQ(upload.body.size(), 2048u);
  // After the upload the picture is posted as an ordinary message, whose text is a marker followed
  // by a JSON description. That JSON sits inside a JSON string, hence the escaped quotes in the
  // search texts.
  const auto post = c.requests("POST", "/rest/v1/chat_messages").back().body;
  EXPECT_NE(post.find(R"([kova-chat-image:v1]{\"mimeType\":\"image/png\",\"name\":\"shot.png\",\"path\":\"c1/me/)"),
            std::string::npos)
      << post;
  // The size in the message is the one uploaded, 2048.
  EXPECT_NE(post.find(R"(.png\",\"size\":2048})"), std::string::npos) << post;
  // Both rounds must give the same bytes, but only one download is recorded after them: the second
  // answer comes from the copy on disk.
  for (int i = 0; i < 2; ++i) {
    auto fetched = kova.call("fetch_chat_image", R"({"input":{"path":"c1/bob/p.png"}})");
    ASSERT_TRUE(fetched.ok) << fetched.line;
    // The cached copy has a neutral extension although the picture is a PNG.
    EXPECT_TRUE(fetched.result.as_string().ends_with(".bin"));
    EXPECT_EQ(test_support::read_file(fetched.result.as_string()), std::string(kPng) + "pixels");
  }
  EXPECT_EQ(c.requests("GET", "/storage/v1/object/authenticated/").size(), 1u);
  // A path that climbs out of the picture folder is refused.
  auto escaping = kova.call("fetch_chat_image", R"({"input":{"path":"../x"}})");
  ASSERT_FALSE(escaping.ok);
  EXPECT_EQ(escaping.result.find("code")->as_string(), "chat_unavailable");

  EXPECT_TRUE(kova.call("mark_all_chat_read").ok);
  EXPECT_TRUE(kova.call("set_chat_presence", R"({"input":{"presence":"idle"}})").ok);
  auto out = kova.call("sign_out_chat_account");
  ASSERT_TRUE(out.ok) << out.line;
  // Cached pictures answer without a sign-in.
  EXPECT_TRUE(kova.call("fetch_chat_image", R"({"input":{"path":"c1/bob/p.png"}})").ok);
  // Closing the input ends the app. Waiting for its exit means that whatever it writes while
  // shutting down is on disk before the files are searched.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  // Searches each regular file under the folder, at any depth, as raw bytes, so a token inside a
  // database or a log is found as well.
  for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
    if (!entry.is_regular_file()) continue;
    const auto content = test_support::read_file(entry.path());
    EXPECT_EQ(content.find(kAccess), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(kRefresh), std::string::npos) << entry.path();
  }
  EXPECT_EQ(kova.err().find(kAccess), std::string::npos);
}

// A person's picture that is no web address is left out (null); the person is kept.
TEST(ChatCommandsEndToEnd, APictureThatIsNoWebAddressIsLeftOut) {
  Community c;
  // The expected picture of each person, null where it must be dropped. The position is the number
  // in the user's id.
  std::vector<std::optional<std::string>> kept;
  std::string profiles = "[";
  // The avatar is passed as JSON text that is already quoted. The number is taken before the entry
  // is added, so the ids run u0, u1, u2 and match the positions in kept.
  auto add = [&](const std::string& avatar, std::optional<std::string> as_kept) {
    const std::string n = std::to_string(kept.size());
    profiles += std::string(kept.empty() ? "" : ",") + R"({"user_id":"u)" + n + R"(","username":"user)" + n +
                R"(","display_name":"User )" + n + R"(","avatar_url":)" + avatar + R"(,"status":"online"})";
    kept.push_back(std::move(as_kept));
  };
  for (const auto& a : testkit::kForeignAddresses) add(testkit::json_quoted(a.read), std::nullopt);
  for (const auto& a : testkit::kMalformedWebAddresses) add(testkit::json_quoted(a.read), std::nullopt);
  add(R"("https://cdn.example/u.png")", "https://cdn.example/u.png");
  // An IPv6 host with a port is a valid web address and must come through unchanged.
  add(R"("http://[::1]:8080/u.png")", "http://[::1]:8080/u.png");
  c.server.route("GET", "/rest/v1/chat_user_profiles", Reply::json(profiles + "]"));
  test_support::TempDir folder("kova-chat-avatar-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  auto people = kova.call("search_chat_people", R"({"input":{"query":"user"}})");
  ASSERT_TRUE(people.ok) << people.line;
  const auto& found = people.result.as_array();
  // Nobody may be dropped because of a bad picture, and the loop below relies on equal sizes to
  // index both lists.
  ASSERT_EQ(found.size(), kept.size()) << people.line;
  for (std::size_t i = 0; i < found.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(found[i].find("userId")->as_string(), "u" + std::to_string(i));
    EXPECT_EQ(found[i].find("displayName")->as_string(), "User " + std::to_string(i));
    const json::Value* avatar = found[i].find("avatarUrl");
    // The member must be there even when it has no value.
    ASSERT_NE(avatar, nullptr);
    // A null is turned into an empty optional, so both kinds of expectation go through one
    // comparison.
    EXPECT_EQ(avatar->is_null() ? std::nullopt : std::optional<std::string>(avatar->as_string()), kept[i]);
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(ChatCommandsEndToEnd, AReactionOfMineIsDeletedAndAFailedReReadIsReported) {
  Community c;
  // The lookup (limit 1) finds my reaction; the re-read of the message answers bob's alone.
  std::atomic<bool> reread_fails = false;
  // Two reads share this path and are told apart by the limit in the query. The flag is atomic
  // because the test changes it while the server may be answering. While it is off, the lookup
  // finds my reaction and the re-read finds bob's; once on, the lookup finds nothing and the
  // re-read fails.
  c.server.route("GET", "/rest/v1/chat_reactions", [&reread_fails](const testkit::RecordedRequest& r) {
    if (r.query.find("limit=1") != std::string::npos)
      return Reply::json(reread_fails ? "[]" : R"([{"message_id":"m1","user_id":"me","emoji":"+"}])");
    if (reread_fails) return Reply::status_only(503);
    return Reply::json(R"([{"message_id":"m1","user_id":"bob","emoji":"+"}])");
  });
  c.server.route("DELETE", "/rest/v1/chat_reactions", Reply::json("[]"));
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":6}})").ok);
  // The message is cached, so its reactions go out as an event.
  ASSERT_TRUE(kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})").ok);
  // Asks for far more events than are due, so it takes what arrives within 300 ms and the loops
  // below start from newer events.
  kova.wait_channel(6, 100, std::chrono::milliseconds(300));

  auto removed = kova.call("toggle_chat_reaction", R"({"input":{"messageId":"m1","emoji":"+"}})");
  ASSERT_TRUE(removed.ok) << removed.line;
  const auto deletes = c.requests("DELETE", "/rest/v1/chat_reactions");
  ASSERT_EQ(deletes.size(), 1u);
  // All three columns are named, so only this user's own reaction goes. The plus sign is encoded
  // because a bare one in a query is commonly read as a blank.
  EXPECT_EQ(deletes[0].query, "message_id=eq.m1&user_id=eq.me&emoji=eq.%2B");
  // An existing reaction is removed and not added again.
  EXPECT_TRUE(c.requests("POST", "/rest/v1/chat_reactions").empty());
  std::optional<json::Value> tally;
  for (int i = 0; i < 10 && !tally; ++i) {
    for (const auto& e : kova.wait_channel(6, 1)) {
      if (type_of(e) == "reactions") tally = e;
    }
  }
  ASSERT_TRUE(tally.has_value());
  // (The value's members are in key order.)
  EXPECT_EQ(json::to_string(*tally),
            R"({"conversationId":"c1","messageId":"m1","reactions":[{"count":1,"emoji":"+","reactedByMe":false}],)"
            R"("type":"reactions"})");

  // Added this time, but the re-read fails: the notice and the error, no tally.
  reread_fails = true;
  // The lookup is now empty, so the toggle adds a reaction. The one recorded POST shows that the
  // write was sent even though the command reports an error.
  auto failed = kova.call("toggle_chat_reaction", R"({"input":{"messageId":"m1","emoji":"+"}})");
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.result.find("code")->as_string(), "chat_server_error");
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_reactions").size(), 1u);
  // The live socket's own events (its "live" state) may come late on a busy machine, before the
  // notice or after it: none of them is a tally.
  bool notice = false;
  for (int i = 0; i < 10 && !notice; ++i) {
    const auto events = kova.wait_channel(6, 1);
    // A wait that brings nothing ends the loop, and the check after it then fails without using up
    // the remaining waits.
    if (events.empty()) break;
    for (const auto& e : events) {
      EXPECT_NE(type_of(e), "reactions");
      notice = notice || (type_of(e) == "connection" && e.find("message")->is_string() &&
                          e.find("message")->as_string() == "The community is unavailable right now. Try again shortly.");
    }
  }
  EXPECT_TRUE(notice);
  // Keeps listening for another 300 ms, as a tally could also arrive after the notice.
  for (const auto& e : kova.wait_channel(6, 10, std::chrono::milliseconds(300))) EXPECT_NE(type_of(e), "reactions");
}

// A message the community read whole and then reset on may have been posted: the answer and the
// notice say Kova cannot tell, nothing is sent a second time and nothing invites a retry. A
// message the community refuses, or one it takes, is answered as before.
TEST(ChatCommandsEndToEnd, AMessageTheCommunityReadAndResetIsOpen) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":5}})").ok);
  // Takes the events of the sign-in and the sync off the channel, so that notice_of starts from
  // the sends.
  kova.wait_channel(5, 100, std::chrono::milliseconds(300));
  // Returns the text of a connection event, or an empty string if none comes in ten waits. It
  // takes events off the channel as it goes, so it should be called once after each failing send;
  // otherwise the next call could return an older notice.
  const auto notice_of = [&kova]() {
    std::string said;
    for (int i = 0; i < 10 && said.empty(); ++i) {
      for (const auto& e : kova.wait_channel(5, 1)) {
        if (type_of(e) == "connection" && e.find("message")->is_string()) said = e.find("message")->as_string();
      }
    }
    return said;
  };

  // The connection is cut after the request was read, so the app gets no answer from which to tell
  // whether the message was stored.
  c.server.route("POST", "/rest/v1/chat_messages", Reply::reset_connection());
  auto open = kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})");
  ASSERT_FALSE(open.ok) << open.line;
  EXPECT_EQ(open.result.find("code")->as_string(), "chat_unavailable") << open.line;
  EXPECT_EQ(open.result.find("message")->as_string(), "the community may have received that message") << open.line;
  // Must stay false here: a retry could post the message twice.
  EXPECT_FALSE(open.result.find("retryable")->as_bool()) << open.line;
  EXPECT_EQ(notice_of(),
            "Kova cannot tell whether the community service received this message; it may have been posted. Check "
            "the conversation before sending it again.");
  // Shows that the app did not repeat the request by itself.
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_messages").size(), 1u);

  // Built as a JSON reply first, then given the failing status, so the 503 carries a body.
  Reply busy = Reply::json(R"({"message":"upstream"})");
  busy.status = 503;
  c.server.route("POST", "/rest/v1/chat_messages", busy);
  auto refused = kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})");
  ASSERT_FALSE(refused.ok) << refused.line;
  EXPECT_EQ(refused.result.find("code")->as_string(), "chat_server_error") << refused.line;
  // The backend answered with a clear failure, so trying again is allowed, unlike after the reset.
  EXPECT_TRUE(refused.result.find("retryable")->as_bool()) << refused.line;
  EXPECT_EQ(notice_of(), "The community is unavailable right now. Try again shortly.");

  c.server.route("POST", "/rest/v1/chat_messages",
                 Reply::json(R"([{"id":"m2","channel_id":"c1","sender_id":"me","content":"hi",)"
                             R"("created_at":"2025-03-07T10:01:00+00:00"}])"));
  EXPECT_TRUE(kova.call("send_chat_message", R"({"input":{"conversationId":"c1","content":"hi"}})").ok);
  // Three sends, three requests: none of the outcomes caused a repeat.
  EXPECT_EQ(c.requests("POST", "/rest/v1/chat_messages").size(), 3u);
}

TEST(ChatCommandsEndToEnd, SignOutClosesTheSocketBeforeTheLogoutIsAnswered) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":5}})").ok);
  ASSERT_TRUE(socket_joined(c));
  // One open connection at the start, so a later count of zero means that the app closed it.
  ASSERT_EQ(c.server.ws_sessions(), 1u);

  // A slow logout: the live connection must not wait for it.
  c.server.route("POST", "/auth/v1/logout", Reply::status_only(204).after(std::chrono::seconds(6)));
  // Written by the signing-out thread and read by this one, so it has to be atomic.
  std::atomic<bool> answered = false;
  test_support::CallAnswer out;
  // The command is expected to block while the logout waits its 6 seconds, so it runs on its own
  // thread; the 20 second limit leaves room for that.
  std::thread signing_out([&] {
    out = kova.call("sign_out_chat_account", "{}", "main", std::chrono::seconds(20));
    answered = true;
  });
  // The result is kept and asserted after the join. A failed assertion returns from the test at
  // once, and destroying a thread that has not been joined would end the whole process.
  const bool asked = testkit::wait_until([&] { return !c.requests("POST", "/auth/v1/logout").empty(); });
  // A message sent while the logout is still pending; the end of the test checks that it was not
  // shown.
  c.server.ws_send_all(
      {testkit::FrameKind::Text,
       R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
       R"("type":"INSERT","record":{"id":"m9","channel_id":"c1","sender_id":"bob","content":"late",)"
       R"("created_at":"2025-03-07T10:09:00+00:00"}}}})"});
  // The socket has 3 seconds to close, half of the logout's delay, and answered must still be
  // false, so the closing cannot have waited for the reply.
  const bool closed_first = testkit::wait_until([&] { return c.server.ws_sessions() == 0; }, std::chrono::seconds(3)) &&
                            !answered;
  // From here on the answer can be read without a race, and assertions may return early.
  signing_out.join();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(closed_first);
  ASSERT_TRUE(out.ok) << out.line;
  for (const auto& e : kova.wait_channel(5, 50, std::chrono::milliseconds(500))) {
    EXPECT_NE(type_of(e), "message") << json::to_string(e);
  }
}

TEST(ChatCommandsEndToEnd, AnotherUserSigningInKeepsNothingOfThePrevious) {
  Community c;
  // Only "me" has a profile, so the first user has a handle and the second has none.
  c.server.route("GET", "/rest/v1/chat_user_profiles",
                 Reply::json(R"([{"user_id":"me","username":"mine","display_name":"Mine"}])"));
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":3}})").ok);
  bool synced = false;
  for (int i = 0; i < 10 && !synced; ++i) {
    for (const auto& e : kova.wait_channel(3, 1)) {
      if (type_of(e) == "reset" && e.find("conversations")->as_array().size() == 1) synced = true;
    }
  }
  // The first user's conversation must really be held locally, or an empty list for the second
  // user would prove nothing.
  ASSERT_TRUE(synced);
  ASSERT_TRUE(kova.call("load_chat_messages", R"({"request":{"conversationId":"c1"}})").ok);
  EXPECT_EQ(kova.call("get_chat_account_status").result.find("handle")->as_string(), "mine");

  // A code for another address signs in another user.
  c.server.route("POST", "/auth/v1/verify",
                 Reply::json(R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":3600,)"
                             R"("user":{"id":"other","email":"o@x.io"}})"));
  // The second user has no channels, and that answer is delayed by half a second so that leftovers
  // of the first user would show in the reset before a sync could remove them.
  c.server.route("GET", "/rest/v1/chat_channels", Reply::json("[]").after(std::chrono::milliseconds(500)));
  // There is no sign-out in between: the new sign-in itself has to clear the previous user's
  // state.
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"o@x.io"}})").ok);
  auto other = kova.call("submit_chat_code", R"({"input":{"code":"654321"}})");
  ASSERT_TRUE(other.ok) << other.line;
  EXPECT_EQ(other.result.find("userId")->as_string(), "other");
  // The handle "mine" belonged to the first user and must not be carried over.
  EXPECT_TRUE(other.result.find("handle")->is_null());
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":4}})").ok);
  // The first reset on the new channel is the earliest view the second user gets.
  auto reset = kova.wait_channel(4, 1);
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_TRUE(reset[0].find("conversations")->as_array().empty());
  EXPECT_TRUE(reset[0].find("active")->is_null());
}

// After a run whose session held nobody (the stored sign-in could not be renewed), the same
// account signing in again finds its local chat as it left it; another account finds nothing.
TEST(ChatCommandsEndToEnd, TheSameUserAfterASessionWithNobodyKeepsTheLocalChat) {
  // Declared outside the runs, so each app starts with the files of the one before.
  test_support::TempDir folder("kova-chat-cmd-e2e");
  {
    Community c;
    test_support::HeadlessApp kova(options_for(c, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
    ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
    ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":3}})").ok);
    bool synced = false;
    for (int i = 0; i < 10 && !synced; ++i) {
      for (const auto& e : kova.wait_channel(3, 1)) {
        if (type_of(e) == "reset" && e.find("conversations")->as_array().size() == 1) synced = true;
      }
    }
    // The conversation has to be synced before this app ends, as the later runs look for it in the
    // local tables.
    ASSERT_TRUE(synced);
  }
  // The next runs cannot renew the stored sign-in, and the backend's list comes late and empty:
  // a conversation in the first reset can only come from the local tables.
  const auto next_run = [&](std::string_view email, std::string_view user, std::size_t kept) {
    // One later run: signs in as the given user and expects that many conversations in the first
    // reset. Each run has its own fake and its own app, both gone before the next run starts.
    SCOPED_TRACE(std::string(email));
    Community c;
    c.server.route("POST", "/auth/v1/token", Reply::status_only(503));
    c.server.route("POST", "/auth/v1/verify",
                   Reply::json(R"({"access_token":"acc-2","refresh_token":"ref-2","expires_in":3600,"user":{"id":")" +
                               std::string(user) + R"(","email":")" + std::string(email) + R"("}})"));
    c.server.route("GET", "/rest/v1/chat_channels", Reply::json("[]").after(std::chrono::seconds(3)));
    test_support::HeadlessApp kova(options_for(c, folder.path()));
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    auto status = kova.call("get_chat_account_status");
    ASSERT_TRUE(status.ok) << status.line;
    // Confirms that the run starts with nobody signed in, which is the situation under test.
    ASSERT_TRUE(status.result.find("userId")->is_null()) << status.line;
    ASSERT_TRUE(kova.call("request_chat_code", std::string(R"({"input":{"email":")") + std::string(email) + R"("}})").ok);
    auto signed_in = kova.call("submit_chat_code", R"({"input":{"code":"123456"}})");
    ASSERT_TRUE(signed_in.ok) << signed_in.line;
    EXPECT_EQ(signed_in.result.find("userId")->as_string(), user);
    ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":4}})").ok);
    // The backend's list takes 3 seconds, so this first reset should be built from local data.
    auto reset = kova.wait_channel(4, 1);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].find("conversations")->as_array().size(), kept) << json::to_string(reset[0]);
  };
  // The address differs in letter case from the first run while the user id is the same, and the
  // conversation is kept.
  next_run("Me@x.io", "me", 1);
  // The folder still holds the chat of "me" from the run before, and this user must see none of
  // it.
  next_run("o@x.io", "other", 0);
}

// Large frames on the realtime socket (10 MB of [1,1,...], just under 16 MiB of [{},{},...], ten
// of 1 MB): those over the socket's cap are named once each, kova holds no more than it held
// idle (within 64 MiB), and the live message after them is shown from the same connection.
TEST(ChatCommandsEndToEnd, LargeSocketFramesCostTheirBytesAndTheNextMessageIsShown) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":7}})").ok);
  ASSERT_TRUE(socket_joined(c));
  // This is the highest memory use so far, which never goes down. Reading it after the setup and
  // again at the end shows how much the frames raised it, even if the memory was freed in between.
  const long long idle = testkit::peak_resident_bytes(kova.pid());
  for (auto& frame : large_frames::issue_frames()) c.server.ws_send_all({testkit::FrameKind::Text, std::move(frame)});
  // Sent on the same connection after the large frames, so it is received behind them; its arrival
  // shows that the app got past them all.
  c.server.ws_send_all(
      {testkit::FrameKind::Text,
       R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
       R"("type":"INSERT","record":{"id":"m9","channel_id":"c1","sender_id":"bob","content":"after the frames",)"
       R"("created_at":"2025-03-07T10:02:00+00:00"}}}})"});
  bool live = false;
  // Allows many more waits than the other tests, as the large frames have to go through first.
  for (int i = 0; i < 60 && !live; ++i) {
    for (const auto& e : kova.wait_channel(7, 1)) live = live || type_of(e) == "message";
  }
  EXPECT_TRUE(live) << kova.err().substr(0, 4000);
  const long long peak = testkit::peak_resident_bytes(kova.pid());
  std::printf("[ figures  ] chat socket: twelve large frames, then a message; VmHWM %lld -> %lld MiB\n", idle >> 20,
              peak >> 20);
  // A reading of zero would make the difference below meaningless.
  EXPECT_GT(idle, 0);
  // 64 MiB is 67,108,864 bytes.
  EXPECT_LE(peak - idle, 64LL << 20);
  const std::string err = kova.err();
  std::size_t refused = 0;
  // Counts how often the refusal appears in the log; each search starts one character after the
  // previous match.
  for (auto at = err.find("larger than any it needs"); at != std::string::npos;
       at = err.find("larger than any it needs", at + 1)) {
    ++refused;
  }
  // Only the two largest frames are over the cap; the ten of 1 MB are let through.
  EXPECT_EQ(refused, 2u);
  // The session is still open, so refusing a frame does not drop the connection.
  EXPECT_EQ(c.server.ws_sessions(), 1u);
}

// A message's frames bounded too: a live message of 1,000 one-byte frames is shown; 10 MiB of
// one-byte frames are refused with one line, costing kova no more than a processor-second, and
// the live message after them is shown from the same connection.
TEST(ChatCommandsEndToEnd, AMessageOfManyFragmentsCostsItsBytesAndTheNextMessageIsShown) {
  Community c;
  test_support::TempDir folder("kova-chat-cmd-e2e");
  test_support::HeadlessApp kova(options_for(c, folder.path()));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("request_chat_code", R"({"input":{"email":"me@x.io"}})").ok);
  ASSERT_TRUE(kova.call("submit_chat_code", R"({"input":{"code":"123456"}})").ok);
  ASSERT_TRUE(kova.call("subscribe_chat", R"({"onEvent":{"$channel":7}})").ok);
  ASSERT_TRUE(socket_joined(c));
  // Builds a live insert with a given id and text, both placed in the JSON unescaped, so they must
  // not contain quotes or backslashes.
  auto live_message = [](const char* id, const char* content) {
    return std::string(R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
                       R"("type":"INSERT","record":{"id":")") +
           id + R"(","channel_id":"c1","sender_id":"bob","content":")" + content +
           R"(","created_at":"2025-03-07T10:02:00+00:00"}}}})";
  };
  // Processor time is measured rather than elapsed time, so waiting and the work of other
  // processes do not count against the limit.
  const double before = testkit::processor_seconds(kova.pid());
  const auto sent = std::chrono::steady_clock::now();
  // The last value sets the size of each fragment, one byte, so the padded text's length is also
  // its number of frames.
  c.server.ws_send_all({testkit::FrameKind::Text,
                        large_frames::padded(live_message("m8", "in a thousand frames"), large_frames::kManyFragments), 1});
  // The same one-byte fragments, but far more of them, placed between two messages that must both
  // be shown.
  c.server.ws_send_all({testkit::FrameKind::Text, large_frames::array_of("1", large_frames::kOneByteFlood), 1});
  c.server.ws_send_all({testkit::FrameKind::Text, live_message("m9", "after the frames")});
  std::vector<std::string> shown;
  for (int i = 0; i < 60 && shown.size() < 2; ++i) {
    for (const auto& e : kova.wait_channel(7, 1)) {
      if (type_of(e) == "message") shown.push_back(json::to_string(e));
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  const double cost = testkit::processor_seconds(kova.pid()) - before;
  std::printf("[ figures  ] chat socket: 10 MiB of one-byte frames between two messages: %.2f s, %.2f processor-s\n",
              took, cost);
  // Must stop the test on failure, as the next checks index both entries. They also fix the order
  // in which the messages arrived.
  ASSERT_EQ(shown.size(), 2u) << kova.err().substr(0, 4000);
  EXPECT_NE(shown[0].find("in a thousand frames"), std::string::npos) << shown[0];
  EXPECT_NE(shown[1].find("after the frames"), std::string::npos) << shown[1];
  EXPECT_LE(cost, 1.0);
  const std::string err = kova.err();
  std::size_t refused = 0;
  for (auto at = err.find("larger than any it needs"); at != std::string::npos;
       at = err.find("larger than any it needs", at + 1)) {
    ++refused;
  }
  // One refusal, for the flood: the thousand-frame message was accepted, and the flood was not
  // reported again for each of its frames.
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(c.server.ws_sessions(), 1u);
}

}  // namespace
}  // namespace kova::app
