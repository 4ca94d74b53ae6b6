// What libcurl itself holds once requests are done: its allocations are counted from the start of
// the test program (libcurl takes its allocator before its first initialisation), so a block it
// keeps per request shows here after a few thousand requests, long before a resident set would.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <curl/curl.h>

#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

// Bytes of the blocks libcurl has and has not freed, as the allocator sized them.
std::atomic<long long> curl_held{0};

long long usable(void* block) { return block ? static_cast<long long>(malloc_usable_size(block)) : 0; }

void* counted_malloc(std::size_t size) {
  void* block = std::malloc(size);
  curl_held += usable(block);
  return block;
}
void counted_free(void* block) {
  curl_held -= usable(block);
  std::free(block);
}
void* counted_realloc(void* block, std::size_t size) {
  const long long before = usable(block);
  void* moved = std::realloc(block, size);
  if (moved == nullptr && size != 0) return nullptr;  // the old block stands
  curl_held += usable(moved) - before;
  return moved;
}
char* counted_strdup(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(counted_malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}
void* counted_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  curl_held += usable(block);
  return block;
}

// Before main, so before the client opens libcurl: the same library, already initialised, counts
// every block from then on. Without it the test has nothing to count and says so.
const bool counting = [] {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW);
  if (lib == nullptr) return false;
  auto init = reinterpret_cast<decltype(&::curl_global_init_mem)>(::dlsym(lib, "curl_global_init_mem"));
  return init && init(CURL_GLOBAL_DEFAULT, counted_malloc, counted_free, counted_realloc, counted_strdup,
                      counted_calloc) == CURLE_OK;
}();

// What libcurl holds once it has held still for a moment (or after a generous limit).
long long settled() {
  long long last = curl_held.load();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(50ms);
    const long long now = curl_held.load();
    if (now == last) break;
    last = now;
  }
  return last;
}

// Waits, up to a generous limit, for what libcurl holds to come within `margin` of `before`: a
// client's lane is freed on its driver a moment after the client is dropped. The figure at the end.
long long held_after_settling(long long before, long long margin) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (curl_held.load() - before >= margin && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return curl_held.load();
}

// Each page fetch makes a client of its own that keeps cookies. A block or two libcurl kept of
// each request (its reset lost the cookie-file list, 48 bytes) is 96 KiB after these, three times
// the margin.
TEST(HttpHeldMemory, RequestsOnCookieKeepingClientsLeaveNothingHeldInLibcurl) {
  ASSERT_TRUE(counting) << "libcurl's allocator could not be counted";
  FakeServer server;
  server.route("GET", "/page", Reply::text("<p>story</p>", "text/html").with_header("Set-Cookie", "s=1; Path=/"));
  const auto fetch = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto client = http::Client::builder().cookie_store(true).timeout(20s).build();
      ASSERT_TRUE(client);
      auto page = run(client->get(server.base_url() + "/page?n=" + std::to_string(i)));
      ASSERT_TRUE(page) << page.error().text();
      ASSERT_EQ(page->status, 200);
      // A second request of the same client takes the handle the first gave back, and the cookie.
      if (i % 100 == 0) {
        ASSERT_TRUE(run(client->get(server.base_url() + "/page")));
        ASSERT_EQ(server.requests().back().header("Cookie"), "s=1");
      }
    }
  };
  constexpr long long kMargin = 32 * 1024;
  fetch(100);  // libcurl's own first-use blocks are in by now
  const long long before = settled();
  fetch(2000);
  EXPECT_LT(held_after_settling(before, kMargin) - before, kMargin);
}

}  // namespace
