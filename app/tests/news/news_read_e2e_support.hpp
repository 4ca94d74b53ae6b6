// What the end-to-end reading tests share: the executable with a loopback HTTPS host for pages
// and feeds, article calls timed from the request to the answer, calls sent ahead with ids of the
// test's own, and the process's peak resident set.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app::news_read_e2e {

using Clock = std::chrono::steady_clock;
inline constexpr long long kMiB = 1024 * 1024;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/<pid>/status in bytes: "VmHWM" (the most it ever held resident), "VmRSS".
inline long long status_bytes(pid_t pid, std::string_view name) {
  return testkit::status_field_bytes(pid, name).value_or(0);
}
inline long long peak_resident(pid_t pid) { return status_bytes(pid, "VmHWM"); }

inline std::string repeated(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Subscribes, waits for the merge of the cycle the subscription starts and leaves again. None
// (with a failure) when no merge came.
inline std::optional<json::Value> subscribed_cycle(test_support::HeadlessApp& kova, const std::string& id,
                                                   std::uint64_t channel) {
  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":")" + id +
                                               R"(","active":true},"onEvent":{"$channel":)" +
                                               std::to_string(channel) + "}}");
  EXPECT_TRUE(acked.ok) << acked.line;
  auto events = kova.wait_channel(channel, 2, std::chrono::seconds(90));
  if (events.size() != 2) return std::nullopt;
  EXPECT_TRUE(kova.call("unsubscribe_news", R"({"input":{"subscriptionId":")" + id + R"("}})").ok);
  return std::move(events[1]);
}

struct TimedAnswer {
  test_support::CallAnswer answer;
  double seconds = 0;
};

// What the ordinary pages of the reading tests tell.
inline const std::string kStoryText = "The committee explained at length what it decided and why it did so.";

// A page that tells the story, titled.
inline std::string ordinary_page(std::string_view title) {
  return "<html><head><title>" + std::string(title) + "</title></head><body><article><p>" +
         repeated(kStoryText + " ", 10) + "</p></article></body></html>";
}

// A paragraph of distinct attributes, which the parser compares pairwise: its reader is busy for
// its whole clock (with the default size), or for a while (a smaller one).
inline std::string slow_page(std::size_t size = 3'900'000) {
  std::string page = "<html><body><p";
  for (int i = 0; page.size() < size; ++i) page += " a" + std::to_string(i);
  return page + ">x</p></body></html>";
}

// A page of the body cap's size that reads in well under a second.
inline std::string large_page() {
  std::string page = "<html><head><title>Large</title></head><body><article><p>" + repeated(kStoryText + " ", 10) +
                     "</p><p>";
  const std::string unit = "<span>word</span> ";
  page += repeated(unit, (4 * 1024 * 1024 - 8 * 1024 - page.size()) / unit.size());
  return page + "</p></article></body></html>";
}

// A view that holds the story.
inline bool is_read(const TimedAnswer& a) {
  if (!a.answer.ok) return false;
  const json::Value* html = a.answer.result.find("html");
  return html && html->is_string() && html->as_string().find(kStoryText) != std::string::npos;
}

// A refusal's message, empty for an answer that is none.
inline std::string message_of(const TimedAnswer& a) {
  const json::Value* m = a.answer.ok ? nullptr : a.answer.result.find("message");
  return m && m->is_string() ? m->as_string() : std::string();
}

// The executable, linked into a folder of its own beside a stand-in reader as its reader: by
// default the tests' program that answers active markup and foreign addresses;
// KOVA_PAGE_READER_HOLDING is the reader itself, holding the tests' slow pages without working.
struct StandInInstall {
  test_support::TempDir dir{"kova-reader-standin"};
  std::filesystem::path exe;

  explicit StandInInstall(const std::filesystem::path& reader = KOVA_PAGE_READER_STANDIN) : exe(dir.path() / "kova") {
    place(test_support::kova_executable(), exe);
    place(reader, dir.path() / "kova-page-reader");
  }
  static void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code linked;
    std::filesystem::create_hard_link(from, to, linked);
    if (linked) std::filesystem::copy_file(from, to);
  }
};

// The holding reader's install, for a host to derive from ahead of ReadingHost (so that it is
// there before the host starts, and after the host ends).
struct HoldingReader {
  StandInInstall holding{KOVA_PAGE_READER_HOLDING};
};

// The application and the host it reads from. Routes are added before the first read; later
// routes win over earlier ones.
struct ReadingHost {
  testkit::FakeServer server;
  test_support::HeadlessApp kova;
  long long idle_peak = 0;

  // Over HTTPS by default. Plain HTTP reads the same way and saves each fetch its TLS set-up,
  // for tests that read thousands of pages.
  // `endpoints` adds to (or replaces) the news and SEC endpoints, which are the host's.
  // `install`, when given, is the executable run (and must outlive the host).
  explicit ReadingHost(bool tls = true, std::map<std::string, std::string> env = {},
                       std::map<std::string, std::string> endpoints = {}, const StandInInstall* install = nullptr)
      : server({.tls = tls}),
        kova({.endpoints = with_host(std::move(endpoints), server.base_url()),
              .extra_ca_pem = tls ? std::optional<std::string>(server.ca_pem()) : std::nullopt,
              .env = std::move(env),
              .executable = install ? std::optional(install->exe) : std::nullopt}) {
    // The lexicon loader asks the SEC directory; an empty one tags nothing.
    server.route("GET", "/files/company_tickers.json", testkit::Reply::json("{}"));
  }
  static std::map<std::string, std::string> with_host(std::map<std::string, std::string> endpoints,
                                                      const std::string& base) {
    endpoints.try_emplace("news", base);
    endpoints.try_emplace("sec", base);
    return endpoints;
  }
  // Waits for the start and takes the peak of the idle process.
  bool start() {
    if (!kova.wait_ready()) return false;
    idle_peak = peak_resident(kova.pid());
    return true;
  }
  std::string page_url(std::string_view path) const {
    return server.base_url() + std::string(path);
  }
  std::string article_args(std::string_view path) const {
    return R"({"request":{"url":")" + page_url(path) + R"("}})";
  }
  TimedAnswer article(std::string_view path, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto started = Clock::now();
    auto answer = kova.call("get_news_article", article_args(path), "main", limit);
    return {std::move(answer), seconds_since(started)};
  }
  // Sends the call with an id of the test's own, without waiting for its answer.
  void send_article(std::uint64_t id, std::string_view path) {
    kova.send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"get_news_article","args":)" +
              article_args(path) + "}");
  }
  // How far the process's peak rose above its idle figure.
  long long peak_growth() const { return peak_resident(kova.pid()) - idle_peak; }
  // The next answer of one of the calls sent with those ids, with its time from `sent`; none when
  // no line came for `wait` (a minute unless told).
  std::optional<std::pair<std::uint64_t, TimedAnswer>> answers_of_any(
      const std::map<std::uint64_t, Clock::time_point>& sent,
      std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    for (;;) {
      const std::string line = kova.next_line(wait);
      if (line.empty()) return std::nullopt;
      auto value = json::parse(line);
      if (!value) continue;
      const json::Value* id = value->find("id");
      if (!id || !id->is_number()) continue;
      const auto at = sent.find(std::stoull(id->number_text()));
      if (at == sent.end()) continue;
      TimedAnswer a;
      a.seconds = seconds_since(at->second);
      a.answer.line = line;
      a.answer.answered = true;
      if (const json::Value* ok = value->find("ok")) {
        a.answer.ok = true;
        a.answer.result = *ok;
      } else if (const json::Value* error = value->find("error")) {
        a.answer.result = *error;
      }
      return std::pair{at->first, std::move(a)};
    }
  }
  // Waits until each page of `paths` (by the id it was sent with, among `sent`) has reached the host
  // or been answered, the answers taken meanwhile kept in `early`: on a loaded machine a page may
  // wait in its host's line past the wait for a reader and be answered busy without its fetch.
  // Either is progress; false (with what it saw in `seen`) only when neither moved for `still`.
  bool wait_fetched_or_answered(const std::map<std::uint64_t, std::string>& paths,
                                const std::map<std::uint64_t, Clock::time_point>& sent,
                                std::map<std::uint64_t, TimedAnswer>& early, std::string* seen = nullptr,
                                std::chrono::seconds still = std::chrono::seconds(60)) {
    std::map<std::string, std::uint64_t> ids;
    for (const auto& [id, path] : paths) ids.emplace(path, id);
    const auto covered = [&] {
      while (auto got = answers_of_any(sent, std::chrono::milliseconds(50))) {
        early.insert_or_assign(got->first, std::move(got->second));
      }
      std::set<std::uint64_t> done;
      for (const auto& r : server.requests()) {
        if (const auto it = ids.find(r.path); it != ids.end()) done.insert(it->second);
      }
      const std::size_t fetched = done.size();
      for (const auto& [id, a] : early) {
        if (paths.contains(id)) done.insert(id);
      }
      if (seen) *seen = std::to_string(fetched) + " of " + std::to_string(paths.size()) + " fetched, " +
                        std::to_string(early.size()) + " answered";
      return done.size();
    };
    std::size_t last = covered();
    for (auto moved = Clock::now(); last < paths.size();) {
      if (Clock::now() - moved >= still) return false;
      if (const std::size_t now = covered(); now != last) {
        last = now;
        moved = Clock::now();
      }
    }
    return true;
  }
  // Answers of the calls sent with those ids, each with its time from `sent`.
  std::map<std::uint64_t, TimedAnswer> answers_of(const std::map<std::uint64_t, Clock::time_point>& sent) {
    std::map<std::uint64_t, TimedAnswer> out;
    while (out.size() < sent.size()) {
      auto got = answers_of_any(sent);
      if (!got) break;
      out.insert_or_assign(got->first, std::move(got->second));
    }
    return out;
  }
};

// The children of the application that run the page reader.
inline std::vector<pid_t> readers_of(pid_t pid) {
  std::vector<pid_t> found;
  for (pid_t child : process::children_of(pid)) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "kova-page-reade") found.push_back(child);  // the kernel keeps 15 characters
  }
  return found;
}

// The warnings of the log so far, one a line: why a read was refused.
inline std::string log_warnings(const test_support::HeadlessApp& kova) {
  const std::string log = kova.err();
  std::string out;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.size(), log.find('\n', at));
    const std::string_view line(log.data() + at, end - at);
    if (line.find("[warning]") != std::string_view::npos) out.append(line).push_back('\n');
    at = end + 1;
  }
  return out;
}

// An answer's error code, empty for an answer that is not an error.
inline std::string error_code(const test_support::CallAnswer& answer) {
  if (answer.ok || !answer.answered) return {};
  const json::Value* code = answer.result.find("code");
  return code && code->is_string() ? code->as_string() : std::string("(no code)");
}

}  // namespace kova::app::news_read_e2e
