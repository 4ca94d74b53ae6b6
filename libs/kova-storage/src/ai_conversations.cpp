// Stored AI conversations: reading and writing the records, the check and the two tables.
#include "kova/storage/ai_conversations.hpp"

#include <limits>

#include "kova/json/parse.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "text_rules.hpp"

namespace kova::storage::ai {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;

// The record is built on the first call and shared by reference after that. The name given to each
// field is its JSON key, so renaming a C++ member leaves documents already written readable, while
// changing a key string does not.
const Record<AiStoredMessage>& json_record(std::type_identity<AiStoredMessage>) {
  static const Record<AiStoredMessage> r{"AiStoredMessage",
                                         {
                                             field<&AiStoredMessage::id>("id"),
                                             field<&AiStoredMessage::role>("role"),
                                             field<&AiStoredMessage::text>("text"),
                                             field<&AiStoredMessage::tools_json>("toolsJson"),
                                             field<&AiStoredMessage::error>("error"),
                                             field<&AiStoredMessage::scripts_json>("scriptsJson", defaulted),
                                         }};
  return r;
}

const Record<AiConversationRecord>& json_record(std::type_identity<AiConversationRecord>) {
  static const Record<AiConversationRecord> r{"AiConversationRecord",
                                              {
                                                  field<&AiConversationRecord::id>("id"),
                                                  field<&AiConversationRecord::provider>("provider"),
                                                  field<&AiConversationRecord::model>("model"),
                                                  field<&AiConversationRecord::session_id>("sessionId"),
                                                  field<&AiConversationRecord::resolved_model>("resolvedModel"),
                                                  field<&AiConversationRecord::title>("title"),
                                                  field<&AiConversationRecord::created_at>("createdAt"),
                                                  field<&AiConversationRecord::updated_at>("updatedAt"),
                                                  field<&AiConversationRecord::messages>("messages"),
                                              }};
  return r;
}

// Unlike the full record, a draft has no createdAt and updatedAt: save_draft works out both times
// itself.
const Record<AiConversationDraft>& json_record(std::type_identity<AiConversationDraft>) {
  static const Record<AiConversationDraft> r{"AiConversationDraft",
                                             {
                                                 field<&AiConversationDraft::id>("id"),
                                                 field<&AiConversationDraft::provider>("provider"),
                                                 field<&AiConversationDraft::model>("model"),
                                                 field<&AiConversationDraft::session_id>("sessionId"),
                                                 field<&AiConversationDraft::resolved_model>("resolvedModel"),
                                                 field<&AiConversationDraft::title>("title"),
                                                 field<&AiConversationDraft::messages>("messages"),
                                             }};
  return r;
}

// Carries messageCount in place of the messages, so a list can be sent without any message text.
const Record<AiConversationSummary>& json_record(std::type_identity<AiConversationSummary>) {
  static const Record<AiConversationSummary> r{"AiConversationSummary",
                                               {
                                                   field<&AiConversationSummary::id>("id"),
                                                   field<&AiConversationSummary::provider>("provider"),
                                                   field<&AiConversationSummary::model>("model"),
                                                   field<&AiConversationSummary::title>("title"),
                                                   field<&AiConversationSummary::message_count>("messageCount"),
                                                   field<&AiConversationSummary::created_at>("createdAt"),
                                                   field<&AiConversationSummary::updated_at>("updatedAt"),
                                               }};
  return r;
}

AiConversationDraft AiConversationDraft::from_record(const AiConversationRecord& r) {
  // The values are matched to the members by position. Most are plain texts, so two in the wrong
  // order would still compile. The record's two times are dropped here, and
  // restore_ai_conversations passes them on separately.
  return AiConversationDraft{r.id, r.provider, r.model, r.session_id, r.resolved_model, r.title, r.messages};
}

namespace {

// The one answer for every broken rule. It returns std::unexpected, so the same call fits
// functions whose success types differ.
std::unexpected<StorageError> invalid() {
  return std::unexpected(StorageError(StorageErrorKind::InvalidAiConversation));
}

bool has_nul(std::string_view t) { return t.find('\0') != std::string_view::npos; }

// A text of no more bytes than the limit has no more characters either, and is not counted.
bool within_chars(std::string_view t, std::size_t max_chars) {
  // With a limit of 200, a text of 150 two-byte characters has 300 bytes, fails the first test and
  // passes the second by its count.
  return t.size() <= max_chars || text::char_count(t) <= max_chars;
}

// Trimmed text within max characters and without U+0000.
std::optional<std::string> clean_text(std::string_view t, std::size_t max_chars) {
  // Trimming comes first, so surrounding white space never counts against the limit. An empty
  // result is accepted here; a caller that needs some text has to test for that itself.
  const std::string_view core = text::trim(t);
  if (!within_chars(core, max_chars) || has_nul(core)) return std::nullopt;
  return std::string(core);
}

// read_head picks the columns by number, so a change to their order here must be made there too.
constexpr std::string_view select_conversation_sql =
    "SELECT id, provider, model, session_id, resolved_model, title, created_at, updated_at FROM ai_conversations "
    "WHERE id=?1";
// position is the index write_conversation stored, so sorting by it gives the messages back in the
// order they were saved.
constexpr std::string_view select_messages_sql =
    "SELECT id, role, text, tools_json, error, scripts_json FROM ai_messages WHERE conversation_id=?1 ORDER BY position";

AiProvider provider_column(Row& row, int column) {
  const std::string word = row.text(column);
  if (auto p = kova::json::enum_from_name<AiProvider>(word)) return *p;
  // A failure already noted, such as a column that could not be read as text, is kept and not
  // replaced by this one. The provider returned below only gives the function a value to end with;
  // the failed row is what counts.
  if (!row.failed()) row.fail(column, "text", "'" + word + "' is not a provider");
  return AiProvider::Claude;
}

AiMessageRole role_column(Row& row, int column) {
  const std::string word = row.text(column);
  if (auto r = kova::json::enum_from_name<AiMessageRole>(word)) return *r;
  if (!row.failed()) row.fail(column, "text", "'" + word + "' is not a role");
  return AiMessageRole::User;
}

// The conversation row without its messages.
std::expected<std::optional<AiConversationRecord>, StorageError> read_head(Connection& c, std::string_view id) {
  // Two levels of answer: the expected tells whether the query worked, the optional whether a row
  // has this id. The messages stay empty for the caller to fill.
  return c.query_optional(select_conversation_sql, {id}, [](Row& row) {
    AiConversationRecord r;
    r.id = row.text(0);
    r.provider = provider_column(row, 1);
    r.model = row.text(2);
    r.session_id = row.optional_text(3);
    r.resolved_model = row.optional_text(4);
    r.title = row.text(5);
    r.created_at = row.text(6);
    r.updated_at = row.text(7);
    return r;
  });
}

std::expected<std::optional<AiConversationRecord>, StorageError> read_conversation(Connection& c,
                                                                                   std::string_view id) {
  auto head = read_head(c, id);
  // Covers both a failed query and an id with no row, so the messages are read only for a
  // conversation that exists.
  if (!head || !*head) return head;
  auto messages = c.query_all(select_messages_sql, {id}, [](Row& row) {
    AiStoredMessage m;
    m.id = row.text(0);
    m.role = role_column(row, 1);
    m.text = row.text(2);
    m.tools_json = row.text(3);
    m.error = row.optional_text(4);
    m.scripts_json = row.text(5);
    return m;
  });
  // When the messages cannot be read, the whole conversation fails; a head without its messages is
  // never passed off as complete.
  if (!messages) return std::unexpected(std::move(messages.error()));
  (*head)->messages = std::move(*messages);
  return head;
}

std::string now_text() {
  // This is wall clock time, so a clock set back between two saves can give an updated_at earlier
  // than the one before.
  return time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

}  // namespace

bool valid_conversation_id(std::string_view id) {
  // From 1 to 64 bytes. The loop below admits only ASCII letters, digits, '_' and '-', so an id
  // needs no trimming and is stored exactly as given.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::optional<std::string>, StorageError> clean_optional_text(const std::optional<std::string>& t,
                                                                            std::size_t max_chars) {
  // There are three outcomes: an absent or blank text becomes nothing, a good one comes back
  // trimmed, and one that is too long or holds U+0000 is an error. So "  " gives nothing and " abc
  // " gives "abc".
  if (!t) return std::optional<std::string>{};
  const std::string_view core = text::trim(*t);
  if (core.empty()) return std::optional<std::string>{};
  auto clean = clean_text(core, max_chars);
  if (!clean) return invalid();
  return clean;
}

std::expected<std::string, StorageError> normalize_json_array(std::string_view t) {
  // Counted in bytes, on the text as given and before it is parsed, so an oversized text costs no
  // parsing. Exactly 65536 bytes still pass.
  if (t.size() > 65536) return invalid();
  auto canonical = kova::json::normalize(t, 128);
  // The first byte of the normalized text shows what the value is: "[]" passes, while {"a":1} is
  // refused although it is valid JSON. The test for empty must come before front(), which is
  // undefined on an empty string.
  if (!canonical || canonical->empty() || canonical->front() != '[') return invalid();
  return std::move(*canonical);
}

namespace {

// The check of a draft without copying what it stores as given: the result holds every field the
// check rewrites, and its messages leave their id and text empty (the draft's own are stored).
std::expected<AiConversationDraft, StorageError> check_fields(const AiConversationDraft& d) {
  AiConversationDraft out;
  if (!valid_conversation_id(d.id)) return invalid();
  out.id = d.id;
  out.provider = d.provider;
  auto title = clean_text(d.title, 200);
  // A title of white space alone is trimmed to nothing and refused. The model below has no such
  // test and may be empty.
  if (!title || title->empty()) return invalid();
  out.title = std::move(*title);
  auto model = clean_text(d.model, 128);
  if (!model) return invalid();
  out.model = std::move(*model);
  // Tested before reserve, so a draft with too many messages is refused before room is set aside
  // for them.
  if (d.messages.size() > max_messages) return invalid();
  out.messages.reserve(d.messages.size());
  for (const auto& m : d.messages) {
    AiStoredMessage checked;
    if (!valid_conversation_id(m.id)) return invalid();
    // The text is tested but not trimmed or changed, which is why the draft's own copy can be
    // stored. An empty text passes.
    if (!within_chars(m.text, 65536) || has_nul(m.text)) return invalid();
    auto tools = normalize_json_array(m.tools_json);
    if (!tools) return std::unexpected(tools.error());
    checked.tools_json = std::move(*tools);
    auto error = clean_optional_text(m.error, 4096);
    if (!error) return std::unexpected(error.error());
    checked.error = std::move(*error);
    auto scripts = normalize_json_array(m.scripts_json);
    if (!scripts) return std::unexpected(scripts.error());
    checked.scripts_json = std::move(*scripts);
    checked.role = m.role;
    // One entry is added for each message, in order, so index i means the same message in the
    // draft and in the result. write_conversation, check_conversation and save_draft all pair the
    // two lists this way.
    out.messages.push_back(std::move(checked));
  }
  auto session = clean_optional_text(d.session_id, 256);
  if (!session) return std::unexpected(session.error());
  out.session_id = std::move(*session);
  auto resolved = clean_optional_text(d.resolved_model, 128);
  if (!resolved) return std::unexpected(resolved.error());
  out.resolved_model = std::move(*resolved);
  return out;
}

// Writes the rows: the ids and message texts of `given`, every other field of `checked`.
std::expected<void, StorageError> write_conversation(Connection& c, const AiConversationDraft& given,
                                                     const AiConversationDraft& checked, std::string_view created_at,
                                                     std::string_view updated_at) {
  // For an id already stored the update leaves created_at out, so the row keeps its first creation
  // time whatever the caller passes.
  auto head = c.execute(
      "INSERT INTO ai_conversations(id, provider, model, session_id, resolved_model, title, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET provider=excluded.provider, "
      "model=excluded.model, session_id=excluded.session_id, resolved_model=excluded.resolved_model, "
      "title=excluded.title, updated_at=excluded.updated_at",
      {given.id, kova::json::enum_name(checked.provider), checked.model, checked.session_id, checked.resolved_model,
       checked.title, created_at, updated_at});
  if (!head) return std::unexpected(std::move(head.error()));
  // The old messages all go before the new ones are written, so a conversation saved with fewer
  // messages keeps no leftover rows. No transaction is begun here: the caller must hold one, or a
  // failure in the loop below would leave the conversation with part of its messages.
  if (auto r = c.execute("DELETE FROM ai_messages WHERE conversation_id=?1", {given.id}); !r)
    return std::unexpected(std::move(r.error()));
  for (std::size_t i = 0; i < checked.messages.size(); ++i) {
    const auto& m = checked.messages[i];
    const auto& as_given = given.messages[i];
    auto r = c.execute(
        "INSERT INTO ai_messages(conversation_id, position, id, role, text, tools_json, error, scripts_json) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {given.id, static_cast<std::int64_t>(i), as_given.id, kova::json::enum_name(m.role), as_given.text,
         m.tools_json, m.error, m.scripts_json});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace

std::expected<AiConversationDraft, StorageError> check_conversation(const AiConversationDraft& d) {
  // check_fields leaves the ids and texts of the messages empty; the loop puts them back, giving a
  // complete draft that save_conversation can take alone.
  auto checked = check_fields(d);
  if (!checked) return checked;
  for (std::size_t i = 0; i < d.messages.size(); ++i) {
    checked->messages[i].id = d.messages[i].id;
    checked->messages[i].text = d.messages[i].text;
  }
  return checked;
}

std::expected<void, StorageError> save_conversation(Connection& c, const AiConversationDraft& d,
                                                    std::string_view created_at, std::string_view updated_at) {
  // The draft stands in for both the given and the checked form, so nothing is checked here. Pass
  // the result of check_conversation, as restore_ai_conversations does.
  return write_conversation(c, d, d, created_at, updated_at);
}

std::expected<AiConversationRecord, StorageError> save_draft(Store& store, AiConversationDraft draft) {
  // The check, with its JSON parsing, runs before the lock is taken and does not hold up other
  // store operations. The time is also taken before the lock, so it does not include any wait.
  auto checked = check_fields(draft);
  if (!checked) return std::unexpected(std::move(checked.error()));
  const std::string saved_at = now_text();
  return store.with_connection([&](Connection& c) {
    return c.transaction([&]() -> std::expected<AiConversationRecord, StorageError> {
      auto existing = c.query_optional("SELECT created_at FROM ai_conversations WHERE id=?1", {checked->id},
                                       [](Row& row) { return row.text(0); });
      if (!existing) return std::unexpected(std::move(existing.error()));
      // A first save gives both times the same value; a later one keeps the stored created_at and
      // moves only updated_at.
      const std::string created_at = existing->value_or(saved_at);
      if (auto r = write_conversation(c, draft, *checked, created_at, saved_at); !r) return std::unexpected(r.error());
      // The row is read back for its stored fields and times; the messages are what was just
      // bound, byte for byte, so they are not read again, and the draft's own texts are kept.
      auto back = read_head(c, checked->id);
      if (!back) return std::unexpected(std::move(back.error()));
      // Reading an empty optional would be undefined, so a missing row becomes a Database error.
      if (!*back) return std::unexpected(database_failure("a conversation vanished as it was written"));
      AiConversationRecord record = std::move(**back);
      record.messages = std::move(checked->messages);
      for (std::size_t i = 0; i < record.messages.size(); ++i) {
        // The texts are moved out of the draft, so this must stay after write_conversation, which
        // binds them from there. The draft was taken by value, so the caller's own copy is not
        // emptied.
        record.messages[i].id = std::move(draft.messages[i].id);
        record.messages[i].text = std::move(draft.messages[i].text);
      }
      return record;
    });
  });
}

std::expected<std::optional<AiConversationRecord>, StorageError> load_conversation(Store& store, std::string_view id) {
  // A malformed id is refused without waiting for the lock. A well-formed id that is not stored is
  // no error and gives an empty optional.
  if (!valid_conversation_id(id)) return invalid();
  return store.with_connection([&](Connection& c) { return read_conversation(c, id); });
}

std::expected<std::vector<AiConversationSummary>, StorageError> list_conversations(Store& store) {
  return store.with_connection([](Connection& c) {
    // Newest first, with the id deciding between equal times so the order stays the same from call
    // to call. The count is a subquery, so a conversation without messages is still listed, with
    // 0.
    return c.query_all(
        "SELECT c.id, c.provider, c.model, c.title, c.created_at, c.updated_at, "
        "(SELECT COUNT(*) FROM ai_messages m WHERE m.conversation_id = c.id) "
        "FROM ai_conversations c ORDER BY c.updated_at DESC, c.id LIMIT ?1",
        {static_cast<std::int64_t>(max_listed)}, [](Row& row) {
          AiConversationSummary s;
          s.id = row.text(0);
          s.provider = provider_column(row, 1);
          s.model = row.text(2);
          s.title = row.text(3);
          s.created_at = row.text(4);
          s.updated_at = row.text(5);
          const std::int64_t n = row.integer(6);
          // Clamped before the cast, since a count above the 32-bit range would otherwise wrap
          // round to a small number.
          s.message_count = static_cast<std::uint32_t>(
              std::clamp<std::int64_t>(n, 0, std::numeric_limits<std::uint32_t>::max()));
          return s;
        });
  });
}

std::expected<std::vector<AiConversationRecord>, StorageError> all_conversations(Store& store) {
  return store.with_connection([](Connection& c) -> std::expected<std::vector<AiConversationRecord>, StorageError> {
    // Has no LIMIT, unlike list_conversations, and runs oldest first. The ids are collected first
    // and each conversation is then read by its own queries, all under one hold of the lock.
    auto ids = c.query_all("SELECT id FROM ai_conversations ORDER BY created_at, id", {},
                           [](Row& row) { return row.text(0); });
    if (!ids) return std::unexpected(std::move(ids.error()));
    std::vector<AiConversationRecord> out;
    out.reserve(ids->size());
    for (const auto& id : *ids) {
      auto one = read_conversation(c, id);
      // One unreadable conversation fails the whole call, so a caller never takes a partial list
      // for all of them.
      if (!one) return std::unexpected(std::move(one.error()));
      if (*one) out.push_back(std::move(**one));
    }
    return out;
  });
}

std::expected<bool, StorageError> delete_conversation(Store& store, std::string_view id) {
  if (!valid_conversation_id(id)) return invalid();
  auto n = store.with_connection(
      [&](Connection& c) { return c.execute("DELETE FROM ai_conversations WHERE id=?1", {id}); });
  if (!n) return std::unexpected(std::move(n.error()));
  // execute answers the number of rows deleted, so an id that is not stored gives false and not an
  // error.
  return *n > 0;
}

std::expected<void, StorageError> restore_ai_conversations(Connection& c,
                                                           const std::vector<AiConversationRecord>& conversations) {
  // Messages go before the conversations they belong to, so no step leaves a message without its
  // conversation. Both tables are emptied before any record is checked, so this must run inside
  // the caller's transaction: a bad third record would otherwise leave only the first two stored.
  if (auto r = c.execute("DELETE FROM ai_messages"); !r) return std::unexpected(std::move(r.error()));
  if (auto r = c.execute("DELETE FROM ai_conversations"); !r) return std::unexpected(std::move(r.error()));
  for (const auto& record : conversations) {
    auto checked = check_conversation(AiConversationDraft::from_record(record));
    if (!checked) return std::unexpected(std::move(checked.error()));
    // The record's own times are written, not the time of the restore. If an id occurs twice in
    // the list, the later record replaces the earlier one's fields and messages, but the earlier
    // created_at stays.
    if (auto r = save_conversation(c, *checked, record.created_at, record.updated_at); !r) return r;
  }
  return {};
}

}  // namespace kova::storage::ai
