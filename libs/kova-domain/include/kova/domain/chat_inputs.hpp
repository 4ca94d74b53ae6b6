// The chat's sign-in checks and the argument records of the account and profile commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "kova/json/read.hpp"

namespace kova::domain {

// Trimmed, at most 254 bytes, no white space anywhere, an '@' that is not first, not directly
// followed by '.', with a '.' after it, and no '.' at the end.
bool looks_like_email(std::string_view text);
// Trimmed, 4 to 12 ASCII letters or digits.
bool valid_sign_in_code(std::string_view text);
// The text without '%', '(', ')', '*' and ','.
std::string strip_query_metacharacters(std::string_view text);

// "input" of request_chat_code.
struct ChatEmailInput {
  std::string email;
};
// "input" of submit_chat_code.
struct ChatCodeInput {
  std::string code;
  std::optional<std::string> email;
};

// "input" of save_chat_profile: every field optional; null or a missing key is absent.
struct ChatProfileUpdate {
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> first_name;
  std::optional<std::string> middle_name;
  std::optional<std::string> last_name;
  std::optional<std::string> company;
  std::optional<std::string> title;
  std::optional<std::string> bio;
  std::optional<std::string> address;
  std::optional<std::string> contact_email;
  std::optional<std::string> phone_number;
  std::optional<std::string> mobile;
  std::optional<std::string> contact_visibility;
  std::optional<bool> profile_searchable;
};

const kova::json::Record<ChatEmailInput>& json_record(std::type_identity<ChatEmailInput>);
const kova::json::Record<ChatCodeInput>& json_record(std::type_identity<ChatCodeInput>);
const kova::json::Record<ChatProfileUpdate>& json_record(std::type_identity<ChatProfileUpdate>);

}  // namespace kova::domain
