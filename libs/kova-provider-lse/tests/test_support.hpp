// Helpers of the LSE tests: JSON from text, tasks run to their end on a runtime.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::lse::test {

inline json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

template <class T>
T run(async::Runtime& runtime, async::Task<T> task, std::source_location where = std::source_location::current()) {
  auto out = kova::testkit::block_on(runtime, std::move(task), where);
  if (!out) throw std::runtime_error(std::string(out.error().text()));
  return std::move(*out);
}

}  // namespace kova::provider::lse::test
