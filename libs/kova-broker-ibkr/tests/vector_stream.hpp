// An answer stream whose items a test lists: handed out in order, then the end.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "kova/async/task.hpp"
#include "kova/broker/ibkr/tws_session.hpp"

namespace kova::broker::ibkr::testing_streams {

template <class T>
class VectorStream final : public TwsStream<T> {
 public:
  explicit VectorStream(std::deque<StreamItem<T>> items) : items_(std::move(items)) {}
  async::Task<std::optional<StreamItem<T>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  void cancel() override { ++cancels; }
  std::size_t remaining() const { return items_.size(); }
  int cancels = 0;

 private:
  std::deque<StreamItem<T>> items_;
};

}  // namespace kova::broker::ibkr::testing_streams
