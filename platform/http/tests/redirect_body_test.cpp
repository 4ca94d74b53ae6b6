// A redirect is judged when its head arrives: a refused one ends the request before any of its
// body is read, a followed one has only a short body drained, and one that is the answer keeps
// only a short body, on the streamed road as on the whole one.
#include <gtest/gtest.h>

#include <limits>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

using namespace kova;
using namespace std::chrono_literals;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kGiB = 1024u * 1024 * 1024;
// What the loopback socket buffers may hold beyond what the client read.
constexpr std::size_t kBuffered = 32u * 1024 * 1024;

http::Client make(http::ClientBuilder builder = http::Client::builder()) {
  // The time limit only stops a client that reads on: no case here comes near it.
  auto client = builder.timeout(60s).build();
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// A 302 to `to` whose body never ends, or that announces 1 GiB.
Reply redirect_with_body(std::string to, bool declared) {
  Reply r;
  r.status = 302;
  r.headers = {{"Location", std::move(to)}};
  r.stream_bytes = declared ? kGiB : kEndless;
  r.declare_length = declared;
  return r;
}

struct Outcome {
  int status = 0;
  std::string body;
  std::optional<http::Error> error;
};

// Sends the request whole or streamed and reads the answer's body to its end.
Outcome fetch(const http::Client& client, http::Request request, bool streamed) {
  if (!streamed) {
    auto res = run(client.send(std::move(request)));
    if (!res) return {0, {}, res.error()};
    return {res->status, res->body, std::nullopt};
  }
  return run([&]() -> async::Task<Outcome> {
    Outcome out;
    auto stream = co_await client.send_streamed(std::move(request), {});
    if (!stream) {
      out.error = stream.error();
      co_return out;
    }
    out.status = stream->status();
    for (;;) {
      auto chunk = co_await stream->next_chunk({});
      if (!chunk) {
        out.error = chunk.error();
        co_return out;
      }
      if (!*chunk) co_return out;
      out.body += **chunk;
    }
  }());
}

TEST(HttpRedirectBody, ARefusedRedirectIsRefusedAtItsHeadAndAFollowedOneIsNotReadOn) {
  enum class Rule { OtherOriginWithKey, OtherOriginWithBody, HookRefuses, TooManyHops, SameOrigin, OtherOriginPlain };
  struct Case {
    const char* name;
    Rule rule;
    std::optional<http::ErrorKind> failure;  // none: followed to the end
  };
  const Case cases[] = {
      {"a key stays at its origin", Rule::OtherOriginWithKey, http::ErrorKind::RedirectRefused},
      {"a body stays at its origin", Rule::OtherOriginWithBody, http::ErrorKind::RedirectRefused},
      {"the hook refuses", Rule::HookRefuses, http::ErrorKind::RedirectRefused},
      {"past the hop limit", Rule::TooManyHops, http::ErrorKind::TooManyRedirects},
      {"followed at its origin", Rule::SameOrigin, std::nullopt},
      {"followed elsewhere without a credential", Rule::OtherOriginPlain, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const bool streamed : {false, true}) {
      for (const bool declared : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (streamed ? ", streamed" : ", whole") +
                     (declared ? ", 1 GiB announced" : ", endless chunked"));
        FakeServer start;
        FakeServer other;
        start.route("*", "/end", Reply::text("at the start's end"));
        other.route("*", "/end", Reply::text("at the other end"));
        const bool same = c.rule == Rule::SameOrigin;
        start.route("*", "/start", redirect_with_body((same ? start.base_url() : other.base_url()) + "/end", declared));

        http::ClientBuilder builder = http::Client::builder();
        if (c.rule == Rule::HookRefuses) {
          builder.redirect(http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Refuse; }));
        } else if (c.rule == Rule::TooManyHops) {
          builder.redirect(http::RedirectPolicy::limited(0));
        }
        auto client = make(std::move(builder));
        http::Request request = http::Request::get(start.base_url() + "/start");
        if (c.rule == Rule::OtherOriginWithKey) request.secret_headers.add("Authorization", "Bearer KEY-1");
        if (c.rule == Rule::OtherOriginWithBody) {
          request = http::Request::post(start.base_url() + "/start", R"({"a":1})", "application/json");
        }

        const Outcome got = fetch(client, std::move(request), streamed);
        if (c.failure) {
          ASSERT_TRUE(got.error) << got.status;
          EXPECT_EQ(got.error->kind, *c.failure) << got.error->text();
          EXPECT_EQ(other.request_count(), 0u);
        } else {
          ASSERT_FALSE(got.error) << got.error->text();
          EXPECT_EQ(got.status, 200);
          EXPECT_EQ(got.body, same ? "at the start's end" : "at the other end");
        }
        // The redirect's body was left where it was: what the fake wrote is what the socket
        // buffers took, far from the body's length.
        EXPECT_LT(start.streamed_bytes(), kBuffered);
        EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
      }
    }
  }
}

// A redirect that is the answer, in each way one comes to be: its body is kept while it fits in
// 64 KiB and left unread past that, the answer then its status and headers alone.
TEST(HttpRedirectBody, ARedirectThatIsTheAnswerIsNotReadPast64KiB) {
  enum class Mode { NoPolicy, HookStops, RequestDoesNotFollow, NowhereToGo };
  const std::pair<Mode, const char*> modes[] = {
      {Mode::NoPolicy, "no policy"},
      {Mode::HookStops, "the hook stops"},
      {Mode::RequestDoesNotFollow, "the request does not follow"},
      {Mode::NowhereToGo, "no Location"},
  };
  struct Body {
    const char* name;
    Reply reply;        // status, headers and Location are set per mode
    bool kept = false;  // the answer holds the body
  };
  constexpr std::size_t k64 = 64 * 1024;
  const Body bodies[] = {
      {"endless", Reply{.stream_bytes = kEndless}},
      {"1 GiB announced", Reply{.stream_bytes = kGiB, .declare_length = true}},
      {"64 KiB and one byte, chunked", Reply{.body = std::string(k64 + 1, 'm'), .chunked = true}},
      {"64 KiB and one byte, announced", Reply{.body = std::string(k64 + 1, 'm')}},
      {"64 KiB", Reply{.body = std::string(k64, 'm'), .chunked = true}, true},
      {"a short note", Reply{.body = "moved"}, true},
  };
  for (const auto& [mode, mode_name] : modes) {
    for (const auto& body : bodies) {
      for (const bool streamed : {false, true}) {
        SCOPED_TRACE(std::string(mode_name) + ", " + body.name + (streamed ? ", streamed" : ", whole"));
        FakeServer server;
        server.route("*", "/end", Reply::text("end"));
        Reply reply = body.reply;
        reply.status = mode == Mode::NowhereToGo ? 302 : 307;
        if (mode != Mode::NowhereToGo) reply.headers = {{"Location", server.base_url() + "/end"}};
        server.route("*", "/start", std::move(reply));
        http::ClientBuilder builder = http::Client::builder();
        if (mode == Mode::NoPolicy) builder.redirect(http::RedirectPolicy::none());
        if (mode == Mode::HookStops) {
          builder.redirect(http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Stop; }));
        }
        auto client = make(std::move(builder));
        auto request = http::Request::get(server.base_url() + "/start");
        request.follow_redirects = mode != Mode::RequestDoesNotFollow;

        const Outcome got = fetch(client, std::move(request), streamed);
        ASSERT_FALSE(got.error) << got.error->text();
        EXPECT_EQ(got.status, mode == Mode::NowhereToGo ? 302 : 307);
        EXPECT_EQ(got.body, body.kept ? body.reply.body : std::string());
        EXPECT_LT(server.streamed_bytes(), kBuffered);
        EXPECT_EQ(server.request_count(), 1u);
        EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
      }
    }
  }
}

// Under a cap below 64 KiB the cap is where a redirect's body stops being read: the answer is the
// redirect, not a body too large.
TEST(HttpRedirectBody, ARedirectThatIsTheAnswerStopsAtASmallerCap) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    FakeServer server;
    server.route("*", "/start",
                 Reply{.status = 301, .headers = {{"Location", "/end"}}, .body = std::string(2048, 'm'), .chunked = true});
    auto client = make(http::Client::builder().max_body_bytes(1024).redirect(http::RedirectPolicy::none()));
    const Outcome got = fetch(client, http::Request::get(server.base_url() + "/start"), streamed);
    ASSERT_FALSE(got.error) << got.error->text();
    EXPECT_EQ(got.status, 301);
    EXPECT_EQ(got.body, "");
  }
}

// A short body sent a byte a second, announced or chunked: the redirect is followed, or is the
// answer with its status and headers alone, long before the body would have ended (the client's
// 60 s limit would fail the request first).
TEST(HttpRedirectBody, ARedirectWhoseShortBodyTricklesIsNotWaitedFor) {
  for (const bool answer : {false, true}) {
    for (const bool streamed : {false, true}) {
      for (const bool announced : {false, true}) {
        SCOPED_TRACE(std::string(answer ? "the answer" : "followed") + (streamed ? ", streamed" : ", whole") +
                     (announced ? ", 1,000 bytes announced" : ", 1,000 bytes chunked"));
        FakeServer server;
        server.route("*", "/end", Reply::text("end"));
        server.route("*", "/start", Reply::redirect(307, "/end").trickled(1000, 1s, announced));
        auto client = make();
        auto request = http::Request::get(server.base_url() + "/start");
        request.follow_redirects = !answer;
        const Outcome got = fetch(client, std::move(request), streamed);
        ASSERT_FALSE(got.error) << got.error->text();
        EXPECT_EQ(got.status, answer ? 307 : 200);
        EXPECT_EQ(got.body, answer ? "" : "end");
        EXPECT_EQ(server.request_count(), answer ? 1u : 2u);
        EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
      }
    }
  }
}

// A followed redirect's short body is read to its end, so the next hop goes on the same
// connection; a longer one is cut and the next hop takes a new connection.
TEST(HttpRedirectBody, AShortRedirectBodyIsDrainedAndItsConnectionReused) {
  for (const bool streamed : {false, true}) {
    for (const std::size_t length : {std::size_t{300}, std::size_t{1024 * 1024}}) {
      SCOPED_TRACE(std::to_string(length) + (streamed ? " bytes, streamed" : " bytes, whole"));
      FakeServer server;
      server.route("*", "/end", Reply::text("end"));
      server.route("*", "/start",
                   Reply{.status = 302, .headers = {{"Location", "/end"}}, .body = std::string(length, 'm')});
      auto client = make();
      const Outcome got = fetch(client, http::Request::get(server.base_url() + "/start"), streamed);
      ASSERT_FALSE(got.error) << got.error->text();
      EXPECT_EQ(got.body, "end");
      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[1].on_connection, length < 64 * 1024 ? 2u : 1u);
    }
  }
}

}  // namespace

namespace {

// What a redirect is, as every caller names one: a 3xx other than 304 that says where to go.
// Answers not followed come back as they were sent (the ones only the rule names among them).
TEST(HttpRedirectRule, AThreeHundredWithALocationIsARedirectWhateverItsNumber) {
  struct Case {
    int status;
    http::Headers headers;
    bool redirect;
  };
  const Case cases[] = {
      {300, {{"Location", "/elsewhere"}}, true},
      {301, {{"Location", "/elsewhere"}}, true},
      {305, {{"Location", "http://proxy.example:3128/"}}, true},
      {307, {{"location", "/elsewhere"}}, true},
      {399, {{"LOCATION", "/elsewhere"}}, true},
      {302, {}, false},
      {303, {{"Location", "  "}}, false},
      {304, {{"Location", "/elsewhere"}}, false},
      {200, {{"Location", "/elsewhere"}}, false},
      {201, {{"Location", "/created/1"}}, false},
      {400, {{"Location", "/elsewhere"}}, false},
  };
  FakeServer server;
  auto client = make(http::Client::builder().redirect(http::RedirectPolicy::none()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.route("GET", "/answer", Reply{.status = c.status, .headers = c.headers});
    auto res = run(client.send(http::Request::get(server.base_url() + "/answer")));
    ASSERT_TRUE(res.has_value()) << res.error().text();
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->redirect(), c.redirect);
    EXPECT_EQ(http::is_redirect(c.status, c.headers), c.redirect);
  }
}

}  // namespace
