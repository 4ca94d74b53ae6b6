// A DoltHub stand-in: an HTTPS loopback fake that answers each SQL text it was told about and
// refuses (400) and records every other text, and a runtime to run the source on.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/dolthub/source.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::dolthub::testing {

// Undoes query string encoding so that the SQL can be compared as plain text: "a%27+b" becomes "a'
// b". A percent sign without two characters after it is copied as it is.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The "q" parameter of a query string.
inline std::string sql_of(std::string_view query) {
  for (std::size_t at = 0; at <= query.size();) {
    // Without a further '&' the end is the size of the query, so the last pair is still read and
    // the step past it ends the loop.
    const auto end = std::min(query.find('&', at), query.size());
    const auto pair = query.substr(at, end - at);
    if (pair.starts_with("q=")) return percent_decode(pair.substr(2));
    at = end + 1;
  }
  return {};
}

// Takes the row objects already joined by commas, without the brackets. Empty text gives a
// successful reply with no rows.
inline std::string reply_rows(const std::string& rows) {
  return R"({"query_execution_status":"Success","query_execution_message":"","rows":[)" + rows + "]}";
}

// Replies are looked up by the complete decoded SQL text, so a query that differs by one space
// counts as unexpected. The lock guards the map and both lists because a test can poll count()
// while a request is being served.
class DoltFake {
 public:
  DoltFake() {
    server_.route("GET", std::string(kRepositoryPath), [this](const testkit::RecordedRequest& r) {
      const std::string sql = sql_of(r.query);
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so asked() also contains the refused texts.
      asked_.push_back(sql);
      const auto it = replies_.find(sql);
      if (it == replies_.end()) {
        unexpected_.push_back(sql);
        return testkit::Reply::status_only(400);
      }
      return it->second;
    });
  }
  // A query nobody registered fails the test here even if the code under test copes with the 400.
  // A 400 registered through answer() is an ordinary reply and is not counted.
  ~DoltFake() { EXPECT_TRUE(unexpected_.empty()) << "unexpected SQL: " << (unexpected_.empty() ? "" : unexpected_[0]); }

  void answer(const std::string& sql, testkit::Reply reply) {
    std::lock_guard lock(mutex_);
    // A later answer replaces an earlier one for the same SQL, which lets a test register the
    // usual replies and then override a single lookup.
    replies_.insert_or_assign(sql, std::move(reply));
  }
  void rows(const std::string& sql, const std::string& rows) { answer(sql, testkit::Reply::json(reply_rows(rows))); }

  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t count(const std::string& sql) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), sql));
  }
  void forget_unexpected() {
    std::lock_guard lock(mutex_);
    unexpected_.clear();
  }

  // Each call builds a new source. It is handed the fake's CA certificate because the server
  // speaks TLS.
  std::shared_ptr<DoltHubEarningsSource> source() const {
    return DoltHubEarningsSource::create(server_.base_url(), clients::ClientEnvironment{server_.ca_pem()}).value();
  }
  SqlEndpoint endpoint() const { return source()->endpoint(); }
  testkit::FakeServer& server() { return server_; }

  // Blocks the test thread until the task is done. The default argument takes the caller's
  // location, so block_on is given the line of the test rather than this one.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    auto result = kova::testkit::block_on(runtime_, std::move(task), where);
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }

 private:
  testkit::FakeServer server_{testkit::ServerOptions{.tls = true}};
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  // Mutable because the const readers asked() and count() lock it too.
  mutable std::mutex mutex_;
  std::map<std::string, testkit::Reply> replies_;
  std::vector<std::string> asked_;
  std::vector<std::string> unexpected_;
};

}  // namespace kova::provider::dolthub::testing
