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
  EXPECT_EQ(strip_query_metacharacters("( ann"), " ann");
  EXPECT_EQ(strip_query_metacharacters("%()*,"), "");
  EXPECT_EQ(strip_query_metacharacters("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
}

TEST(ChatInputs, Records) {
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
  EXPECT_EQ(update->bio, std::nullopt);
  EXPECT_FALSE(json::read<ChatProfileUpdate>(*json::parse(R"({"username":3})")));
  EXPECT_TRUE(json::read<ChatProfileUpdate>(*json::parse("[]")));

  ChatAccountStatus status;
  status.state = ChatAccountState::AwaitingCode;
  status.email = "a@bc.de";
  status.retry_after_seconds = 30;
  EXPECT_EQ(json::to_json(status),
            R"({"state":"awaitingCode","email":"a@bc.de","userId":null,"handle":null,"displayName":null,)"
            R"("message":null,"retryAfterSeconds":30})");
}

}  // namespace
}  // namespace kova::domain
