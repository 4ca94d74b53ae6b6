// The page frames and the readers' turns shared among hosts.
#include "page_share.hpp"

#include <algorithm>

#include "kova/async/clock.hpp"

namespace kova::provider::news {

namespace {

bool waiting(const PageShare::Page& page) { return !page.reading; }

}  // namespace

std::vector<std::shared_ptr<PageShare::Page>>* PageShare::most_but(const std::string& host) {
  std::vector<std::shared_ptr<Page>>* most = nullptr;
  for (auto& [name, pages] : hosts_) {
    if (name == host || std::none_of(pages.begin(), pages.end(), [](const auto& p) { return waiting(*p); })) continue;
    if (most == nullptr || pages.size() > most->size()) most = &pages;
  }
  return most;
}

bool PageShare::under_share(const std::string& host, const std::vector<std::shared_ptr<Page>>* most) const {
  const auto own_at = hosts_.find(host);
  const std::size_t own = own_at == hosts_.end() ? 0 : own_at->second.size();
  const std::size_t holding = hosts_.size() + (own_at == hosts_.end() ? 1 : 0);
  // Two hosts alike trade no frames.
  return most != nullptr && own * holding < frames_ && most->size() >= own + 2;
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
    const auto newest = std::find_if(most->rbegin(), most->rend(), [](const auto& p) { return waiting(*p); });
    given = *newest;
    place = given->frame->give_up_place();
    given->given_up = true;
    const bool was_next = given->next;
    most->erase(std::next(newest).base());
    if (was_next) hand_on(*most);
    if (most->empty()) hosts_.erase(given->host);
  }
  given->token.cancel();
  return place;
}

std::shared_ptr<PageShare::Page> PageShare::enter(std::string host, std::shared_ptr<const reader::Frame> frame,
                                                  async::CancellationToken token) {
  auto page = std::make_shared<Page>(std::move(host), std::move(frame), std::move(token));
  std::lock_guard lock(mu_);
  auto& pages = hosts_[page->host];
  page->next = std::none_of(pages.begin(), pages.end(), [](const auto& p) { return p->next; });
  pages.push_back(page);
  return page;
}

async::Task<bool> PageShare::wait_to_be_next(std::shared_ptr<Page> page, std::chrono::milliseconds& wait) {
  {
    std::lock_guard lock(mu_);
    if (page->given_up) co_return false;
    if (page->next) co_return true;
  }
  if (wait <= std::chrono::milliseconds::zero()) co_return false;
  const auto began = std::chrono::steady_clock::now();
  auto waking = page->token.run_until_cancelled(async::with_timeout(page->wake.acquire(), wait));
  auto woken = co_await std::move(waking);
  const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  wait = std::max(wait - waited, std::chrono::milliseconds::zero());
  std::lock_guard lock(mu_);
  co_return woken && *woken && !page->given_up && page->next;
}

bool PageShare::begin_read(Page& page) {
  std::lock_guard lock(mu_);
  if (page.given_up) return false;
  page.reading = true;
  page.next = false;
  // Its host's next page goes on to wait for a reader while this one reads.
  if (const auto it = hosts_.find(page.host); it != hosts_.end()) hand_on(it->second);
  return true;
}

void PageShare::leave(Page& page) {
  std::lock_guard lock(mu_);
  const auto it = hosts_.find(page.host);
  if (it == hosts_.end()) return;
  auto& pages = it->second;
  const auto at = std::find_if(pages.begin(), pages.end(), [&](const auto& p) { return p.get() == &page; });
  // A page given up was counted out when it was.
  if (at == pages.end()) return;
  const bool was_next = page.next;
  page.next = false;
  pages.erase(at);
  if (was_next) hand_on(pages);
  if (pages.empty()) hosts_.erase(it);
}

void PageShare::hand_on(std::vector<std::shared_ptr<Page>>& pages) {
  if (std::any_of(pages.begin(), pages.end(), [](const auto& p) { return p->next; })) return;
  const auto first = std::find_if(pages.begin(), pages.end(), [](const auto& p) { return waiting(*p); });
  if (first == pages.end()) return;
  (*first)->next = true;
  (*first)->wake.add_permits(1);
}

bool PageShare::given_up(const Page& page) const {
  std::lock_guard lock(mu_);
  return page.given_up;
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
