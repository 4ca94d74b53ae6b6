// The chat's sign-in checks and argument records.
#include "kova/domain/chat_inputs.hpp"

#include "kova/text/utf8.hpp"

namespace kova::domain {

bool looks_like_email(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.empty() || t.size() > 254 || t.back() == '.') return false;
  for (std::size_t pos = 0; pos < t.size();) {
    if (text::is_white_space(text::next_char(t, pos))) return false;
  }
  const auto at = t.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  if (at + 1 >= t.size() || t[at + 1] == '.') return false;
  return t.find('.', at + 1) != std::string_view::npos;
}

bool valid_sign_in_code(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 4 || t.size() > 12) return false;
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

std::string strip_query_metacharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '%' || c == '(' || c == ')' || c == '*' || c == ',') continue;
    out.push_back(c);
  }
  return out;
}

const kova::json::Record<ChatEmailInput>& json_record(std::type_identity<ChatEmailInput>) {
  using kova::json::field;
  static const kova::json::Record<ChatEmailInput> record{"ChatEmailInput", {
      field<&ChatEmailInput::email>("email"),
  }};
  return record;
}

const kova::json::Record<ChatCodeInput>& json_record(std::type_identity<ChatCodeInput>) {
  using kova::json::field;
  static const kova::json::Record<ChatCodeInput> record{"ChatCodeInput", {
      field<&ChatCodeInput::code>("code"),
      field<&ChatCodeInput::email>("email", kova::json::defaulted),
  }};
  return record;
}

const kova::json::Record<ChatProfileUpdate>& json_record(std::type_identity<ChatProfileUpdate>) {
  using kova::json::defaulted;
  using kova::json::field;
  using U = ChatProfileUpdate;
  static const kova::json::Record<U> record{"ChatProfileUpdate", {
      field<&U::username>("username", defaulted),
      field<&U::display_name>("displayName", defaulted),
      field<&U::first_name>("firstName", defaulted),
      field<&U::middle_name>("middleName", defaulted),
      field<&U::last_name>("lastName", defaulted),
      field<&U::company>("company", defaulted),
      field<&U::title>("title", defaulted),
      field<&U::bio>("bio", defaulted),
      field<&U::address>("address", defaulted),
      field<&U::contact_email>("contactEmail", defaulted),
      field<&U::phone_number>("phoneNumber", defaulted),
      field<&U::mobile>("mobile", defaulted),
      field<&U::contact_visibility>("contactVisibility", defaulted),
      field<&U::profile_searchable>("profileSearchable", defaulted),
  }};
  return record;
}

}  // namespace kova::domain
