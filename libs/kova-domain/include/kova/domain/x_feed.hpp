// The X feed's records: posts of followed accounts, per-account status, the snapshots sent to
// subscribers, the account catalogue and the commands' inputs, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/news.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct XQuotedPost {
  std::string author;  // without "@"
  std::string display_name;
  std::string text;

  bool operator==(const XQuotedPost&) const = default;
};

// One post of a followed account. Every key is always written, an absent optional as null.
struct XPost {
  std::string id;      // the status id, decimal digits
  std::string handle;  // the followed account, as given
  std::string author;  // without "@"
  std::string display_name;
  std::string text;
  XPostKind kind = XPostKind::Post;
  std::optional<std::string> reply_to;
  std::optional<XQuotedPost> quoted;
  std::vector<std::string> images;  // at most 4
  bool has_video = false;
  std::string url;
  std::vector<std::string> symbols;  // at most 3, upper case
  std::string category;
  std::string published_at;  // UTC RFC 3339
  NewsImpact impact = NewsImpact::Normal;

  bool operator==(const XPost&) const = default;
};

// The status of one followed account.
struct XAccountFeed {
  std::string handle;
  std::string display_name;
  std::uint32_t posts = 0;
  std::optional<std::string> instance;
  std::optional<std::string> last_success_at;
  std::optional<std::string> error;

  bool operator==(const XAccountFeed&) const = default;
};

// What a subscriber receives: everything ("reset") or only the posts not sent before.
struct XFeedSnapshot {
  bool reset = true;
  std::vector<XPost> posts;  // newest first
  std::vector<XAccountFeed> sources;
  std::optional<std::string> fetched_at;
  bool live = false;
  std::optional<std::string> stored_at;  // always null here

  bool operator==(const XFeedSnapshot&) const = default;
};
using XFeedUpdate = XFeedSnapshot;

struct XFeedSubscription {
  std::string subscription_id;
  std::uint16_t account_count = 0;

  bool operator==(const XFeedSubscription&) const = default;
};

struct AccountEntry {
  std::string handle;
  std::string display_name;
  std::string category;
  bool default_on = false;

  bool operator==(const AccountEntry&) const = default;
};

struct CategoryEntry {
  std::string key;
  std::string label;

  bool operator==(const CategoryEntry&) const = default;
};

// The built-in account catalogue: accounts, then categories, in document order.
struct XCatalog {
  std::vector<AccountEntry> accounts;
  std::vector<CategoryEntry> categories;

  bool operator==(const XCatalog&) const = default;
};

struct SubscribeXFeedInput {
  std::string subscription_id;
  bool active = false;
};
struct UnsubscribeXFeedInput {
  std::string subscription_id;
};
struct SetXFeedActivityInput {
  std::string subscription_id;
  bool active = false;
};
// An image to fetch through the local cache.
struct XImageRequest {
  std::string url;
};

const kova::json::Record<XQuotedPost>& json_record(std::type_identity<XQuotedPost>);
const kova::json::Record<XPost>& json_record(std::type_identity<XPost>);
const kova::json::Record<XAccountFeed>& json_record(std::type_identity<XAccountFeed>);
const kova::json::Record<XFeedSnapshot>& json_record(std::type_identity<XFeedSnapshot>);
const kova::json::Record<XFeedSubscription>& json_record(std::type_identity<XFeedSubscription>);
const kova::json::Record<AccountEntry>& json_record(std::type_identity<AccountEntry>);
const kova::json::Record<CategoryEntry>& json_record(std::type_identity<CategoryEntry>);
const kova::json::Record<XCatalog>& json_record(std::type_identity<XCatalog>);
const kova::json::Record<SubscribeXFeedInput>& json_record(std::type_identity<SubscribeXFeedInput>);
const kova::json::Record<UnsubscribeXFeedInput>& json_record(std::type_identity<UnsubscribeXFeedInput>);
const kova::json::Record<SetXFeedActivityInput>& json_record(std::type_identity<SetXFeedActivityInput>);
const kova::json::Record<XImageRequest>& json_record(std::type_identity<XImageRequest>);

}  // namespace kova::domain
