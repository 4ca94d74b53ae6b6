// The feed kinds of the widget data bridge. news: one symbol's layered ticker news as the news
// panel shows it, or else the live wire as the news hub holds it, narrowed by a source and a
// query, topped up by a headline search when a query finds too few stories.
// xFeed: the followed X accounts' posts, refreshed on a script's behalf when no X view keeps them
// fresh. Both add notes that say why an answer is thin.
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/text/ascii.hpp"
#include "kova/domain/news.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/yfinance/news_search.hpp"
#include "kova/text/utf8.hpp"
#include "news/news_feed.hpp"
#include "news/news_hub.hpp"
#include "news/news_search.hpp"
#include "news/ticker_news.hpp"
#include "providers/edgar_clients.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"
#include "social/x_feed.hpp"

namespace kova::app::python_host {

namespace {

// An empty list gives an empty text; "a" and "b" with ", " give "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// An absent text becomes JSON null, so the key stays in the reply.
json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

// Takes one of two paths. A symbol gives the ticker's own news and returns early; without one the
// answer is built from a snapshot of the wire, then filtered, topped up, cut to the limit and
// explained by notes. The two replies have different shapes.
async::Task<Answer> widget_news(AppState& state, json::Value args) {
  const auto limit = clamped_unsigned(args, "limit", 25, 1, 100);
  auto filter = widget_news_filter::from_request(args);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  // A symbol of nothing but blanks counts as none and leads to the wire, not to a failure.
  if (const auto symbol_text = string_argument(args, "symbol"); symbol_text && !kova::text::trim(*symbol_text).empty()) {
    auto symbol = read_symbol(args, "news");
    if (!symbol) co_return std::unexpected(std::move(symbol.error()));
    auto loading = news_ticker::ticker_news_for_python(state, std::move(*symbol), static_cast<std::uint32_t>(limit));
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return std::unexpected(loaded.error().display_text());
    // A query alone leaves the ticker's stories as they are: only a source narrows them.
    if (filter->source) {
      // The limit was already applied by the load, so narrowing by source can leave fewer stories
      // than asked for; nothing is fetched to fill the gap.
      std::erase_if(loaded->items,
                    [&](const domain::NewsItem& item) { return !widget_news_filter::matches(*filter, item); });
    }
    json::Value reply = json::to_value(*loaded);
    if (filter->source) reply.as_object().set("source", *filter->source);
    co_return reply;
  }

  auto hub = co_await news_hub_for_task(state);
  if (!hub) co_return std::unexpected(hub.error().display_text());
  // Taken once, so that the notes, counts and stories below all describe the same moment of the
  // wire.
  auto wire = news_feed::snapshot(**hub);

  std::vector<std::string> notes;
  if (filter->source) {
    bool named = false;
    std::vector<std::string> names;
    for (const auto& source : wire.sources) {
      names.push_back(source.name);
      // A part of the name is enough: "desk" finds "Wire Desk". Only the wire's name is lowered
      // here, so the filter's source must already be in lower case.
      named = named || unicode_lower(source.name).find(*filter->source) != std::string::npos;
    }
    // An unknown source is no failure: the reply carries a note listing the names that would have
    // worked.
    if (!named) {
      notes.push_back(fmt::format("no source on the wire is named like '{}'; the wire's sources are {}",
                                  *filter->source, joined(names, ", ")));
    }
  }
  // At most one of these three notes is added. They tell apart a wire with nothing at all, one
  // showing stored stories, and one that has fetched but is not live.
  if (!wire.fetched_at) {
    if (!wire.stored_at) {
      notes.emplace_back("the wire has not fetched since launch and nothing was stored");
    } else {
      notes.push_back(fmt::format("the wire has not fetched since launch: these are the stories stored at {}",
                                  *wire.stored_at));
    }
  } else if (!wire.live) {
    notes.emplace_back("no News widget is open, so only the Telegram channels are being read");
  }

  std::vector<domain::NewsItem> items;
  for (const auto& item : wire.items) {
    if (widget_news_filter::matches(*filter, item)) items.push_back(item);
  }
  // Counted before the top-up and the cut, so it speaks of the wire alone. With a limit of 25, 40
  // matches are reported as 40 with 25 items listed; 10 matches are reported as 10 even when the
  // search adds more.
  const std::size_t matched = items.size();
  // A source alone never starts a search, and neither does a query the wire can already fill.
  if (filter->query && matched < limit) {
    auto searching = provider::yfinance::search_news(*(*hub)->search_client, (*hub)->search_base, *filter->query,
                                                     static_cast<unsigned>(limit), state.shutdown_token().child_token());
    auto hits = co_await std::move(searching);
    // A failed search costs only its extra stories: those from the wire are still answered, with a
    // note.
    if (!hits) {
      notes.push_back(fmt::format("the headline search did not answer: {}",
                                  provider_error_to_app_error(hits.error()).display_text()));
    } else {
      // Seeded with the ids of the wire's stories, so a hit is dropped when it repeats one of them
      // or an earlier hit.
      std::set<std::string> seen;
      for (const auto& item : items) seen.insert(item.id);
      for (auto& found : news_ticker::search_headlines(std::move(*hits), limit)) {
        // The filter is asked first, so a story it turns away does not enter the set.
        if (!widget_news_filter::matches(*filter, found) || !seen.insert(found.id).second) continue;
        items.push_back(std::move(found));
      }
    }
  }
  // Search hits were appended behind the wire's stories, so they are the ones cut when the total
  // is too long.
  if (items.size() > limit) items.resize(limit);

  json::Array sources;
  for (const auto& source : wire.sources) {
    // A silent source is left out, but one with an error is listed even without items, so that a
    // script can see why its stories are absent.
    if (source.items == 0 && !source.error) continue;
    sources.emplace_back(json::Object{{"name", source.name},
                                      {"tier", std::string(domain::to_camel(source.tier))},
                                      {"items", source.items},
                                      {"error", text_or_null(source.error)}});
  }
  json::Array listed;
  listed.reserve(items.size());
  for (const auto& item : items) listed.push_back(json::to_value(item));
  json::Value note;
  if (!notes.empty()) note = json::Value(joined(notes, "; "));
  co_return json::Value(json::Object{
      {"query", text_or_null(filter->query)},
      {"source", text_or_null(filter->source)},
      {"fetchedAt", text_or_null(wire.fetched_at)},
      {"live", wire.live},
      {"sources", std::move(sources)},
      {"buffered", wire.items.size()},
      {"matched", matched},
      {"items", std::move(listed)},
      {"note", std::move(note)},
  });
}

namespace {

// Within this age a script's request only copies the feed.
constexpr auto kXFeedFresh = std::chrono::seconds(600);
// How long the first read of a just-opened X view is waited for.
constexpr auto kFirstReadWait = std::chrono::seconds(15);

// A slot that is filled but cancelled counts as no reader, so the script's request then refreshes
// the feed itself.
bool view_reader_running(x_feed::XFeedService& hub) {
  std::lock_guard lock(hub.reader_mutex);
  return hub.reader_slot.has_value() && !hub.reader_slot->is_cancelled();
}

// Copies the time out, so nothing guarded is touched after the lock is released.
std::optional<async::Instant> last_refresh(x_feed::XFeedService& hub) {
  std::lock_guard lock(hub.state->mutex);
  return hub.state->value.last_refresh;
}

}  // namespace

// Decides from its arguments alone, without locks or a clock of its own. A running view reader is
// relied on however old its last refresh is. Without one, a refresh exactly 600 s old is still
// read as it is, while one 601 s old leads to a new refresh, as does a feed never refreshed.
XFeedStep x_feed_step(bool view_reader_running, std::optional<async::Instant> last_refresh, async::Instant now) {
  if (view_reader_running) return last_refresh ? XFeedStep::Read : XFeedStep::WaitForFirstRead;
  if (!last_refresh || now - *last_refresh > kXFeedFresh) return XFeedStep::Refresh;
  return XFeedStep::Read;
}

async::Task<Answer> widget_x_feed(AppState& state, json::Value args) {
  const auto limit = clamped_unsigned(args, "limit", 50, 1, 200);
  auto filter = XFeedRequest::from_request(args);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  auto found = x_feed::x_feed(state);
  if (!found) co_return std::unexpected(found.error().display_text());
  std::shared_ptr<x_feed::XFeedService> hub = std::move(*found);

  x_feed::XFeedSnapshot feed;
  {
    // Held until the snapshot is taken, so script requests go through one at a time. A request
    // that waited here judges the feed's age only after the one before it has finished, and can
    // use what that one fetched.
    auto guard = co_await hub->request_refresh.lock();
    // Subscribed before the state is examined: an update sent between the check and the wait would
    // otherwise be missed, and the wait would run its full 15 s.
    auto changes = hub->updates.subscribe();
    switch (x_feed_step(view_reader_running(*hub), last_refresh(*hub), async::now())) {
      case XFeedStep::WaitForFirstRead: {
        // Whether the view's first read came or the wait ran out, the feed is read as it is.
        auto next = changes.recv();
        (void)co_await async::with_timeout(std::move(next), kFirstReadWait);
        break;
      }
      case XFeedStep::Refresh: {
        auto load = [store = hub->store] { return x_feed::load_followed_accounts(*store); };
        // Reading the accounts from the store blocks, so it is handed to run_blocking and does not
        // hold up the async threads.
        std::vector<domain::XAccount> accounts = co_await async::run_blocking(std::move(load));
        // Has to come before the refresh, which takes the account list by move and needs to know
        // whether the list changed.
        const bool changed = x_feed::sync_accounts(*hub->state, accounts);
        // Under the application's token: shutting down ends a refresh that is under way.
        auto refreshing = x_feed::refresh_accounts(hub->client, hub->state, hub->updates,
                                                   state.shutdown_token().child_token(), std::move(accounts), changed);
        co_await std::move(refreshing);
        break;
      }
      case XFeedStep::Read: break;
    }
    // Still under the guard, so no other script's refresh can come between this request's step and
    // its copy.
    feed = x_feed::snapshot(*hub);
  }

  std::vector<std::string> notes;
  if (filter->handle) {
    bool followed = false;
    for (const auto& account : feed.sources) {
      // Handles are compared without regard to ASCII case. An account that is not followed only
      // adds a note; the posts are filtered all the same.
      followed = followed || kova::text::equals_ignoring_ascii_case(account.handle, *filter->handle);
    }
    if (!followed) {
      notes.push_back(fmt::format("@{} is not one of the accounts the reader follows, so the feed carries none of its "
                                  "own posts; only retweets of it by a followed account can appear",
                                  *filter->handle));
    }
  }
  // The order matters: an unread feed has no posts either, and it should be explained as unread,
  // not as empty.
  if (!feed.fetched_at) {
    notes.emplace_back("the feed has not been read yet: no followed account has answered");
  } else if (feed.posts.empty()) {
    notes.emplace_back("the followed accounts have answered with no posts");
  }

  json::Array accounts;
  accounts.reserve(feed.sources.size());
  for (const auto& account : feed.sources) {
    accounts.emplace_back(json::Object{{"handle", account.handle},
                                       {"displayName", account.display_name},
                                       {"posts", account.posts},
                                       {"error", text_or_null(account.error)}});
  }
  json::Array posts;
  std::size_t matched = 0;
  // The loop runs on past the limit so that the count is complete: with a limit of 50 and 80
  // matching posts, `matched` is 80 and 50 are listed. A post the filter turns away is neither
  // counted nor listed.
  for (const auto& post : feed.posts) {
    if (!name_matches_ignore_case(*filter, post)) continue;
    ++matched;
    if (posts.size() < limit) posts.push_back(x_post_value(post));
  }
  json::Value note;
  if (!notes.empty()) note = json::Value(joined(notes, "; "));
  // "buffered" is the size of the whole feed before the filter, so a script can tell a narrow
  // filter from an empty feed.
  co_return json::Value(json::Object{
      {"fetchedAt", text_or_null(feed.fetched_at)},
      {"accounts", std::move(accounts)},
      {"buffered", feed.posts.size()},
      {"matched", matched},
      {"posts", std::move(posts)},
      {"note", std::move(note)},
  });
}

}  // namespace kova::app::python_host
