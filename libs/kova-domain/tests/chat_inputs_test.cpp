// The chat's sign-in checks, the people-search cleaning, and the account and profile records.
#include <gtest/gtest.h>

#include "kova/domain/chat.hpp"
#include "kova/domain/chat_inputs.hpp"
#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

TEST(ChatInputs, SignInCodes) {
  struct Case {
    std::string_view code;
    bool ok;
  };
  // After trimming, 4 to 12 ASCII letters or digits pass: 3 and 13 characters fail, 12 is
  // accepted. The literal holding the two-byte é is split before 456 because a hex escape would
  // otherwise swallow those digits.
  const Case cases[] = {{"1234", true},          {"ABcd12", true},        {"  123456 ", true},
                        {"123", false},          {"1234567890123", false}, {"123456789012", true},
                        {"12-456", false},       {"12\xC3\xA9" "456", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code));
    EXPECT_EQ(valid_sign_in_code(c.code), c.ok);
  }
}

TEST(ChatInputs, EmailAddresses) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Outer whitespace is dropped, but a space inside refuses the address, a no-break space
  // included. The domain needs a dot that is neither its first nor its last character. Extra @
  // signs are tolerated. The suffix is 10 bytes long, so 243 letters make 253 bytes and pass,
  // while 245 make 255 and fail.
  const Case cases[] = {
      {"a@bc.de", true},
      {"  a@bc.de\t", true},
      {"@bc.de", false},
      {"a@.bc", false},
      {"a@bc.de.", false},
      {"a@bcde", false},
      {"a b@bc.de", false},
      {"a@bc.de\xC2\xA0x", false},  // a no-break space inside
      {"a@b.c.de", true},
      {"a@@bc.de", true},
      {"a@x@bc.de", true},
      {"a@", false},
      {std::string(243, 'a') + "@bc.de.com", true},  // 253 bytes
      {std::string(245, 'a') + "@bc.de.com", false},  // 255 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(looks_like_email(c.text), c.ok);
  }
}

TEST(ChatInputs, QueryMetacharacters) {
  EXPECT_EQ(strip_query_metacharacters("a,b"), "ab");
  // Only the metacharacters go. The space after the bracket stays, so a caller wanting trimmed
  // text has to trim it separately.
  EXPECT_EQ(strip_query_metacharacters("( ann"), " ann");
  EXPECT_EQ(strip_query_metacharacters("%()*,"), "");
  EXPECT_EQ(strip_query_metacharacters("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(ChatInputs, Records) {
  // The array may stop after the code, which leaves email unset. ChatEmailInput below is stricter:
  // without its key the read fails.
  auto code = json::read<ChatCodeInput>(*json::parse(R"(["123456"])"));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->email, std::nullopt);
  auto both = json::read<ChatCodeInput>(*json::parse(R"({"code":"1","email":null})"));
  ASSERT_TRUE(both);
  EXPECT_FALSE(json::read<ChatEmailInput>(*json::parse(R"({})")));
  auto update = json::read<ChatProfileUpdate>(*json::parse(R"({"displayName":"Ann","profileSearchable":false,"bio":null})"));
  ASSERT_TRUE(update);
  EXPECT_EQ(update->display_name, "Ann");
  EXPECT_EQ(update->profile_searchable, false);
  // An explicit null and an absent key both end as nullopt, so the record cannot tell "clear the
  // bio" from "leave it alone".
  EXPECT_EQ(update->bio, std::nullopt);
  EXPECT_FALSE(json::read<ChatProfileUpdate>(*json::parse(R"({"username":3})")));
  EXPECT_TRUE(json::read<ChatProfileUpdate>(*json::parse("[]")));

  ChatAccountStatus status;
  status.state = ChatAccountState::AwaitingCode;
  status.email = "a@bc.de";
  status.retry_after_seconds = 30;
  // Unset fields are written as null and not left out, so the panel gets the same set of keys in
  // each state.
  EXPECT_EQ(json::to_json(status),
            R"({"state":"awaitingCode","email":"a@bc.de","userId":null,"handle":null,"displayName":null,)"
            R"("message":null,"retryAfterSeconds":30})");
}

// The profile's array form holds its fourteen fields in the profile form's order and may end
// after any of them.
TEST(ChatInputs, ProfileUpdateArrays) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
    std::optional<std::string> display_name;
    std::optional<bool> searchable;
    std::optional<std::string> visibility;
  };
  // Ten nulls fill places 3 to 12, which puts the searchable flag at place 13 and the visibility
  // at place 14.
  const std::string ten_nulls = "null,null,null,null,null,null,null,null,null,null";
  // The first row stops at 13 elements and still reads. In the third, "community" lands on place
  // 13, where a boolean is due. The fourth has 2 + 10 + 3 = 15 elements, one too many. Rows that
  // expect an error leave out the last three members, which then default to nullopt.
  const Case cases[] = {
      {R"([null,"Night desk",)" + ten_nulls + ",false]", "", "Night desk", false, std::nullopt},
      {R"([null,null,)" + ten_nulls + R"(,true,"private"])", "", std::nullopt, true, "private"},
      {R"([null,null,)" + ten_nulls + R"(,"community"])", R"(invalid type: string "community", expected a boolean)"},
      {R"([null,null,)" + ten_nulls + R"(,true,"private",null])", "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::read<ChatProfileUpdate>(*json::parse(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, so error() is not touched
    // on a successful read.
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->display_name, c.display_name);
    EXPECT_EQ(r->profile_searchable, c.searchable);
    EXPECT_EQ(r->contact_visibility, c.visibility);
  }
}

// Optional fields of these two records still need their element in the array form; only the
// object form may leave the key out.
TEST(ChatInputs, MessageRequestArraysHoldEveryElement) {
  auto short_page = json::read<ChatMessagesRequest>(*json::parse(R"(["c-1"])"));
  ASSERT_FALSE(short_page);
  EXPECT_EQ(short_page.error().message, "invalid length 1, expected struct ChatMessagesRequest with 2 elements");
  // A null fills the second place and reads as unset, which satisfies the element count without
  // naming a message.
  auto page = json::read<ChatMessagesRequest>(*json::parse(R"(["c-1",null])"));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->before_message_id, std::nullopt);

  auto short_send = json::read<SendChatMessageInput>(*json::parse(R"(["c-1","hello"])"));
  ASSERT_FALSE(short_send);
  EXPECT_EQ(short_send.error().message, "invalid length 2, expected struct SendChatMessageInput with 3 elements");
  auto send = json::read<SendChatMessageInput>(*json::parse(R"({"conversationId":"c-1","content":"hello"})"));
  ASSERT_TRUE(send) << send.error().message;
  EXPECT_EQ(send->content, "hello");
  EXPECT_EQ(send->reply_to_id, std::nullopt);
}

}  // namespace
}  // namespace kova::domain
