// Texts of the chat error kinds and the classification of failed answers.
#include "kova/provider/chat/chat_error.hpp"

#include <gtest/gtest.h>

namespace kova::provider::chat {
namespace {

// Pins the wording and the retry rule of an error together. A server error carries its status into
// the text, so 503 ends in "(503)". A failed renewal puts a prefix before the cause's text and
// leaves the cause's retry answer alone: Unreachable stays retryable, Redirected does not.
TEST(ChatError, EveryKindHasItsText) {
  struct Case {
    ChatError error;
    std::string_view text;
    bool retryable;
  };
  const Case cases[] = {
      {{ChatErrorKind::Unreachable}, "the community could not be reached", true},
      {ChatError::server(503), "the community returned an error (503)", true},
      {ChatError::server(500), "the community returned an error (500)", true},
      {{ChatErrorKind::SignedOut}, "not signed in", false},
      {{ChatErrorKind::RateLimited}, "you are sending messages too quickly", false},
      {{ChatErrorKind::Blocked}, "this conversation is blocked", false},
      {{ChatErrorKind::MessageTooLong}, "that message is too long", false},
      {{ChatErrorKind::UsernameTaken}, "that username is already taken", false},
      {{ChatErrorKind::UsernameInvalid}, "that username is not allowed", false},
      {{ChatErrorKind::Refused}, "the community refused that", false},
      {{ChatErrorKind::Unreadable}, "the community sent something unreadable", false},
      {{ChatErrorKind::Unconfirmed}, "the community may have received that message", false},
      {{ChatErrorKind::Redirected}, "the community answered with a redirect to another address", false},
      // The token ran out and its renewal failed: said first, retried as its cause is.
      {{ChatErrorKind::Unreachable, 0, true}, "the session could not be renewed: the community could not be reached",
       true},
      {{ChatErrorKind::Redirected, 0, true},
       "the session could not be renewed: the community answered with a redirect to another address", false},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a mismatch and the loop reports the same source line for the
    // whole table, so the kind's name tells which case broke.
    SCOPED_TRACE(kind_name(c.error.kind));
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.retryable(), c.retryable);
  }
}

// Classification takes two steps: a known code in the body decides first, and the status counts
// only when none is found. By status, 401 means signed out, 503 and 599 are server errors that
// keep their number, and the neighbours 499 and 600 are plain refusals. A bare 429 is also
// Refused: RateLimited needs the code in the body.
TEST(ChatError, ClassifiesFailedAnswers) {
  struct Case {
    std::uint16_t status;
    // Searched as plain text and not parsed: a code is found inside JSON, among loose words, and
    // even between other letters, as in "xchat_message_too_longx".
    std::string_view body;
    ChatError expected;
  };
  const Case cases[] = {
      // Body codes win over the status.
      {500, R"({"message":"chat_blocked"})", {ChatErrorKind::Blocked}},
      // The earlier code in the fixed order wins, wherever it stands in the body.
      {400, "chat_username_invalid then chat_rate_limit_exceeded", {ChatErrorKind::RateLimited}},
      {400, "xchat_message_too_longx", {ChatErrorKind::MessageTooLong}},
      {409, "chat_username_taken", {ChatErrorKind::UsernameTaken}},
      {422, "chat_username_invalid", {ChatErrorKind::UsernameInvalid}},
      // Codes are case-sensitive: capitals fall through to the status.
      {403, "CHAT_BLOCKED", {ChatErrorKind::Refused}},
      {401, "", {ChatErrorKind::SignedOut}},
      {403, "", {ChatErrorKind::Refused}},
      {404, "", {ChatErrorKind::Refused}},
      {409, "", {ChatErrorKind::Refused}},
      {429, "", {ChatErrorKind::Refused}},
      {503, "", ChatError::server(503)},
      {599, "", ChatError::server(599)},
      {600, "", {ChatErrorKind::Refused}},
      {499, "", {ChatErrorKind::Refused}},
  };
  for (const auto& c : cases) {
    // Several cases share a status, such as 403 and 409, so the label needs the body as well.
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    EXPECT_EQ(classify_failed_response(c.status, c.body), c.expected);
  }
}

}  // namespace
}  // namespace kova::provider::chat
