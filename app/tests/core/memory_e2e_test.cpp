// End to end: what a burst of large answers held is given back once the commands have answered.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// The resident size of our child process named `kova`, in bytes.
std::optional<long long> child_rss() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<long long> rss;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.substr(line.find('(') + 1, close - line.find('(') - 1) != "kova") continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long long parent = 0;
    rest >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string field; std::getline(status, field);) {
      if (field.starts_with("VmRSS:")) rss = std::stoll(field.substr(6)) * 1024;  // kB
    }
  }
  ::closedir(proc);
  return rss;
}

// Company facts of about `bytes` bytes: one known figure and many facts of a concept nobody reads.
std::string large_facts(long long cik, std::size_t bytes) {
  std::string out = R"({"cik":)" + std::to_string(cik) +
                    R"(,"entityName":"Big Inc.","facts":{"us-gaap":{"Revenues":{"units":{"USD":[)"
                    R"({"form":"10-K","start":"2023-01-01","end":"2023-12-31","frame":"CY2023","val":1000}]}},)"
                    R"("Padding":{"units":{"USD":[)";
  const std::string fact = R"({"form":"10-Q","start":"2020-01-01","end":"2020-03-31","val":12345,"accn":"x"},)";
  while (out.size() + fact.size() < bytes) out += fact;
  out += R"({"val":0}]}}}}})";
  return out;
}

TEST(MemoryEndToEnd, ABurstOfLargeAnswersIsGivenBack) {
  testkit::FakeServer sec{testkit::ServerOptions{.tls = true}};
  sec.route("GET", "/files/company_tickers.json",
            Reply::json(R"({"0":{"cik_str":1,"ticker":"SMALL","title":"Small"},)"
                        R"("1":{"cik_str":2,"ticker":"BIGA","title":"A"},"2":{"cik_str":3,"ticker":"BIGB","title":"B"},)"
                        R"("3":{"cik_str":4,"ticker":"BIGC","title":"C"}})"));
  sec.route("GET", "/api/xbrl/companyfacts/CIK0000000001.json", Reply::json(large_facts(1, 1000)));
  for (long long cik = 2; cik <= 4; ++cik) {
    sec.route("GET", "/api/xbrl/companyfacts/CIK000000000" + std::to_string(cik) + ".json",
              Reply::json(large_facts(cik, std::size_t{24} << 20)));
  }
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // Warm: the directory, the clients and one small answer.
  ASSERT_TRUE(kova.call("get_company_financials", R"({"request":{"ticker":"SMALL"}})").ok);
  const auto before = child_rss();
  ASSERT_TRUE(before);

  int id = 500;
  for (const char* ticker : {"BIGA", "BIGB", "BIGC"}) {
    kova.send("{\"id\":" + std::to_string(id++) + R"(,"window":"main","cmd":"get_company_financials","args":{"request":{"ticker":")" +
              ticker + "\"}}}");
  }
  int answered = 0;
  for (int i = 0; i < 20 && answered < 3; ++i) {
    auto line = kova.next_line(std::chrono::seconds(30));
    if (line.starts_with("{\"id\":50")) {
      EXPECT_NE(line.find("\"ok\":"), std::string::npos) << line.substr(0, 300);
      ++answered;
    }
  }
  ASSERT_EQ(answered, 3);
  // What the commands held is given back (large buffers at once, the rest by a trim on a
  // thread of its own): look until it is, or give up.
  std::optional<long long> after;
  testkit::wait_until(
      [&] {
        after = child_rss();
        return after && *after <= *before + (20LL << 20);
      },
      std::chrono::seconds(10));
  ASSERT_TRUE(after);
  EXPECT_LE(*after, *before + (20LL << 20)) << "before " << *before << " after " << *after;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
