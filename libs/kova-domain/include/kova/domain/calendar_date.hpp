// Calendar dates in records: held as std::chrono::year_month_day, written as "YYYY-MM-DD".
#pragma once

#include <chrono>
#include <string>

#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {
using Date = std::chrono::year_month_day;
}  // namespace kova::domain

template <>
struct kova::json::Codec<std::chrono::year_month_day> {
  // A JSON text read by the date rule (timetext::parse_date); anything else fails.
  static kova::json::Result read(kova::json::Input& in, std::chrono::year_month_day& out) {
    std::string text;
    if (auto r = kova::json::Codec<std::string>::read(in, text); !r) return r;
    auto date = kova::timetext::parse_date(text);
    if (!date) return std::unexpected(in.fail(std::string(kova::timetext::to_string(date.error()))));
    out = *date;
    return {};
  }
  template <class W>
  static void write(W& w, const std::chrono::year_month_day& date) {
    w.string(kova::timetext::format_date(date));
  }
};
