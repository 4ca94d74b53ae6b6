// The page frames and the readers' turns shared among hosts.
#include "page_share.hpp"

#include <algorithm>

#include "kova/async/clock.hpp"

namespace kova::provider::news {

namespace {

// A page that could give its frame up.
bool unread(const PageShare::Page& page) { return !page.reading && page.frame != nullptr; }

// The frames a host's pages hold.
std::size_t framed(const std::vector<std::shared_ptr<PageShare::Page>>& pages) {
  return static_cast<std::size_t>(
      std::count_if(pages.begin(), pages.end(), [](const auto& p) { return p->frame != nullptr; }));
}

}  // namespace

std::vector<std::shared_ptr<PageShare::Page>>* PageShare::most_but(const std::string& host) {
  std::vector<std::shared_ptr<Page>>* most = nullptr;
  for (auto& [name, pages] : hosts_) {
    if (name == host || std::none_of(pages.begin(), pages.end(), [](const auto& p) { return unread(*p); })) continue;
    if (most == nullptr || framed(pages) > framed(*most)) most = &pages;
  }
  return most;
}

bool PageShare::under_share(const std::string& host, const std::vector<std::shared_ptr<Page>>* most) const {
  const auto own_at = hosts_.find(host);
  const std::size_t own = own_at == hosts_.end() ? 0 : framed(own_at->second);
  std::size_t holding = own == 0 ? 1 : 0;
  for (const auto& [name, pages] : hosts_) holding += framed(pages) > 0;
  // Two hosts alike trade no frames.
  return most != nullptr && own * holding < frames_ && framed(*most) >= own + 2;
}

bool PageShare::would_trade(const std::string& host) {
  std::lock_guard lock(mu_);
  return under_share(host, most_but(host));
}

reader::FramePlace PageShare::trade(const std::string& host) {
  std::shared_ptr<Page> given;
  reader::FramePlace place;
  {
    std::lock_guard lock(mu_);
    auto* most = most_but(host);
    if (!under_share(host, most)) return {};
    const auto newest = std::find_if(most->rbegin(), most->rend(), [](const auto& p) { return unread(*p); });
    given = *newest;
    place = given->frame->give_up_place();
    given->given_up = true;
    given->queued = false;
    most->erase(std::next(newest).base());
    if (most->empty()) hosts_.erase(given->host);
    rebalance();
  }
  given->token.cancel();
  return place;
}

std::shared_ptr<PageShare::Page> PageShare::enter(std::string host, std::shared_ptr<const reader::Frame> frame,
                                                  async::CancellationToken token) {
  auto page = std::make_shared<Page>(std::move(host), std::move(frame), std::move(token));
  std::lock_guard lock(mu_);
  hosts_[page->host].push_back(page);
  rebalance();
  return page;
}

async::Task<bool> PageShare::wait_to_be_queued(std::shared_ptr<Page> page, std::chrono::milliseconds& wait) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (page->given_up) co_return false;
      if (page->queued) co_return true;
    }
    if (wait <= std::chrono::milliseconds::zero()) co_return false;
    // A permit left from an earlier queuing only sends it round once more: it is used up, not
    // given back (given back, it would wake the page again at once, and again, until its wait
    // was spent).
    const auto began = std::chrono::steady_clock::now();
    auto waking = page->token.run_until_cancelled(async::with_timeout(page->wake.acquire(), wait));
    auto woken = co_await std::move(waking);
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    wait = std::max(wait - waited, std::chrono::milliseconds::zero());
    if (!woken || !*woken || !**woken) co_return false;
    (***woken).forget();
  }
}

std::optional<async::CancellationToken> PageShare::turn_of(Page& page) {
  std::lock_guard lock(mu_);
  if (!page.queued || page.given_up) return std::nullopt;
  page.turn = page.token.child_token();
  return page.turn;
}

PageShare::Begun PageShare::begin_read(Page& page) {
  std::lock_guard lock(mu_);
  return begin_read_locked(page);
}

PageShare::Begun PageShare::begin_read(Page& page, const async::CancellationToken& turn) {
  std::lock_guard lock(mu_);
  // Its turn is called off under the lock when it steps back: a page queued again since then may
  // hold a reader's turn it took before, but that turn's read would only end cancelled.
  if (!page.given_up && turn.is_cancelled()) return Begun::SteppedBack;
  return begin_read_locked(page);
}

PageShare::Begun PageShare::begin_read_locked(Page& page) {
  if (page.given_up) return Begun::GivenUp;
  if (!page.queued) return Begun::SteppedBack;
  page.reading = true;
  page.queued = false;
  page.turn.reset();
  rebalance();
  return Begun::Reading;
}

void PageShare::leave(Page& page) {
  std::lock_guard lock(mu_);
  page.queued = false;
  const auto it = hosts_.find(page.host);
  if (it == hosts_.end()) return;
  auto& pages = it->second;
  const auto at = std::find_if(pages.begin(), pages.end(), [&](const auto& p) { return p.get() == &page; });
  // A page given up was counted out when it was.
  if (at == pages.end()) return;
  pages.erase(at);
  if (pages.empty()) hosts_.erase(it);
  rebalance();
}

void PageShare::rebalance() {
  struct Oldest {
    Page* page;
    std::size_t reading;
  };
  std::vector<Oldest> oldest;
  std::size_t fewest = static_cast<std::size_t>(-1);
  for (auto& [host, pages] : hosts_) {
    Page* first = nullptr;
    std::size_t reading = 0;
    for (const auto& p : pages) {
      if (p->reading) {
        ++reading;
      } else if (first == nullptr) {
        first = p.get();
      } else if (p->queued) {
        // Only a host's oldest waiting page waits for a reader.
        p->queued = false;
        if (p->turn) p->turn->cancel();
      }
    }
    if (first == nullptr) continue;
    oldest.push_back({first, reading});
    fewest = std::min(fewest, reading);
  }
  for (const auto& [page, reading] : oldest) {
    const bool queue = reading == fewest;
    if (queue && !page->queued) {
      page->queued = true;
      page->wake.add_permits(1);
    } else if (!queue && page->queued) {
      // It steps back for a host with fewer pages reading: its wait ends and it waits to be queued.
      page->queued = false;
      if (page->turn) page->turn->cancel();
      page->turn.reset();
    }
  }
}

bool PageShare::given_up(const Page& page) const {
  std::lock_guard lock(mu_);
  return page.given_up;
}

bool PageShare::waiting(const Page& page) const {
  std::lock_guard lock(mu_);
  return !page.reading && !page.given_up;
}

std::size_t PageShare::pages() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [host, pages] : hosts_) n += pages.size();
  return n;
}

PageShare& page_share() {
  static auto* share = new PageShare(reader::kFramesAtOnce);
  return *share;
}

}  // namespace kova::provider::news
