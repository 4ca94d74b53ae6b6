// Field tables of the X feed's records.
#include "kova/domain/x_feed.hpp"

namespace kova::domain {

using kova::json::field;
using kova::json::Record;

// The empty std::type_identity argument carries nothing but a type, so overload resolution alone
// picks the right table and no XQuotedPost has to exist to look it up. The returned reference
// stays valid after the call because the table is a static local.
const Record<XQuotedPost>& json_record(std::type_identity<XQuotedPost>) {
  // Built on the first call only. The language makes concurrent first callers wait for that one
  // initialisation, so the table needs no lock of its own.
  static const Record<XQuotedPost> record{"XQuotedPost", {
      field<&XQuotedPost::author>("author"),
      field<&XQuotedPost::display_name>("displayName"),
      field<&XQuotedPost::text>("text"),
  }};
  return record;
}

// Each entry ties a member pointer to a key written out as a literal, so published_at is known as
// "publishedAt". A misspelt member fails to compile, while a misspelt key compiles and changes the
// JSON.
const Record<XPost>& json_record(std::type_identity<XPost>) {
  // The keys author, displayName and text also stand in the XQuotedPost table. The two tables
  // share nothing, so a key changed in one has to be changed in the other to stay alike.
  static const Record<XPost> record{"XPost", {
      field<&XPost::id>("id"),
      field<&XPost::handle>("handle"),
      field<&XPost::author>("author"),
      field<&XPost::display_name>("displayName"),
      field<&XPost::text>("text"),
      field<&XPost::kind>("kind"),
      field<&XPost::reply_to>("replyTo"),
      field<&XPost::quoted>("quoted"),
      field<&XPost::images>("images"),
      field<&XPost::has_video>("hasVideo"),
      field<&XPost::url>("url"),
      field<&XPost::symbols>("symbols"),
      field<&XPost::category>("category"),
      field<&XPost::published_at>("publishedAt"),
      field<&XPost::impact>("impact"),
  }};
  return record;
}

const Record<XAccountFeed>& json_record(std::type_identity<XAccountFeed>) {
  static const Record<XAccountFeed> record{"XAccountFeed", {
      field<&XAccountFeed::handle>("handle"),
      field<&XAccountFeed::display_name>("displayName"),
      field<&XAccountFeed::posts>("posts"),
      field<&XAccountFeed::instance>("instance"),
      field<&XAccountFeed::last_success_at>("lastSuccessAt"),
      field<&XAccountFeed::error>("error"),
  }};
  return record;
}

const Record<XFeedSnapshot>& json_record(std::type_identity<XFeedSnapshot>) {
  // fetchedAt and storedAt are separate entries, so one time cannot stand in for the other.
  static const Record<XFeedSnapshot> record{"XFeedSnapshot", {
      field<&XFeedSnapshot::reset>("reset"),
      field<&XFeedSnapshot::posts>("posts"),
      field<&XFeedSnapshot::sources>("sources"),
      field<&XFeedSnapshot::fetched_at>("fetchedAt"),
      field<&XFeedSnapshot::live>("live"),
      field<&XFeedSnapshot::stored_at>("storedAt"),
  }};
  return record;
}

const Record<XFeedSubscription>& json_record(std::type_identity<XFeedSubscription>) {
  // The key "subscriptionId" is repeated in the subscribe, unsubscribe and activity inputs below.
  // Renaming it means editing all four tables together.
  static const Record<XFeedSubscription> record{"XFeedSubscription", {
      field<&XFeedSubscription::subscription_id>("subscriptionId"),
      field<&XFeedSubscription::account_count>("accountCount"),
  }};
  return record;
}

const Record<AccountEntry>& json_record(std::type_identity<AccountEntry>) {
  static const Record<AccountEntry> record{"AccountEntry", {
      field<&AccountEntry::handle>("handle"),
      field<&AccountEntry::display_name>("displayName"),
      field<&AccountEntry::category>("category"),
      field<&AccountEntry::default_on>("defaultOn"),
  }};
  return record;
}

const Record<CategoryEntry>& json_record(std::type_identity<CategoryEntry>) {
  static const Record<CategoryEntry> record{"CategoryEntry", {
      field<&CategoryEntry::key>("key"),
      field<&CategoryEntry::label>("label"),
  }};
  return record;
}

const Record<XCatalog>& json_record(std::type_identity<XCatalog>) {
  static const Record<XCatalog> record{"XCatalog", {
      field<&XCatalog::accounts>("accounts"),
      field<&XCatalog::categories>("categories"),
  }};
  return record;
}

const Record<SubscribeXFeedInput>& json_record(std::type_identity<SubscribeXFeedInput>) {
  // These are the same two keys as in SetXFeedActivityInput, but the types differ, so each needs
  // its own overload and a field added to one does not reach the other.
  static const Record<SubscribeXFeedInput> record{"SubscribeXFeedInput", {
      field<&SubscribeXFeedInput::subscription_id>("subscriptionId"),
      field<&SubscribeXFeedInput::active>("active"),
  }};
  return record;
}

const Record<UnsubscribeXFeedInput>& json_record(std::type_identity<UnsubscribeXFeedInput>) {
  static const Record<UnsubscribeXFeedInput> record{"UnsubscribeXFeedInput", {
      field<&UnsubscribeXFeedInput::subscription_id>("subscriptionId"),
  }};
  return record;
}

const Record<SetXFeedActivityInput>& json_record(std::type_identity<SetXFeedActivityInput>) {
  static const Record<SetXFeedActivityInput> record{"SetXFeedActivityInput", {
      field<&SetXFeedActivityInput::subscription_id>("subscriptionId"),
      field<&SetXFeedActivityInput::active>("active"),
  }};
  return record;
}

const Record<XImageRequest>& json_record(std::type_identity<XImageRequest>) {
  static const Record<XImageRequest> record{"XImageRequest", {
      field<&XImageRequest::url>("url"),
  }};
  return record;
}

}  // namespace kova::domain
