// The answer of compute_chart_indicators as JSON text. A full chart answer holds hundreds of
// thousands of points, so points are written by hand into a buffer sized for them, each bar
// time formatted once; everything else goes through the record writer. The result is the
// same text the record writer gives (the tests hold the two side by side).
#include "kova/domain/chart_indicators_json.hpp"

#include <cstring>
#include <unordered_map>

namespace kova::domain {
namespace {

using kova::json::Writer;

// The quoted time texts of the bars, each made once. Series run through the bars in order,
// so the next text is usually the one after the last, found without hashing.
class TimeTexts {
 public:
  std::string_view quoted(kova::timetext::Instant t) {
    const auto key = t.time_since_epoch().count();
    std::size_t slot = next_;
    if (slot >= keys_.size() || keys_[slot] != key) {
      auto [it, inserted] = index_.try_emplace(key, keys_.size());
      if (inserted) add(key, t);
      slot = it->second;
    }
    next_ = slot + 1;
    return {arena_.data() + offsets_[slot], offsets_[slot + 1] - offsets_[slot]};
  }

 private:
  void add(std::int64_t key, kova::timetext::Instant t) {
    char text[kova::timetext::kMaxTextSize + 2];
    text[0] = '"';
    const std::size_t size = kova::timetext::write_rfc3339(text + 1, t);
    text[size + 1] = '"';
    arena_.append(text, size + 2);
    keys_.push_back(key);
    offsets_.push_back(arena_.size());
  }

  std::unordered_map<std::int64_t, std::size_t> index_;
  std::vector<std::int64_t> keys_;
  std::string arena_;
  std::vector<std::size_t> offsets_{0};  // text i spans offsets_[i] .. offsets_[i + 1]
  std::size_t next_ = 0;
};

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// The points of one series: {"time":...,"value":"...","color":...} separated by commas.
void write_points(std::string& out, const std::vector<IndicatorPoint>& points, TimeTexts& times) {
  std::size_t bound = 2;
  for (const auto& point : points) bound += 160 + (point.color ? point.color->size() * 6 : 0);
  std::string escaped;
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + bound, [&](char* data, std::size_t) {
    char* p = data + start;
    *p++ = '[';
    bool first = true;
    for (const auto& point : points) {
      if (!first) *p++ = ',';
      first = false;
      p = put(p, R"({"time":)");
      p = put(p, times.quoted(point.time));
      p = put(p, R"(,"value":")");
      p += point.value.write(p);
      p = put(p, R"(","color":)");
      if (point.color) {
        escaped.clear();
        kova::json::append_escaped(escaped, *point.color);
        p = put(p, escaped);
      } else {
        p = put(p, "null");
      }
      *p++ = '}';
    }
    *p++ = ']';
    return static_cast<std::size_t>(p - data);
  });
}

template <class T>
void write_value(std::string& out, const T& value) {
  Writer writer(out);
  kova::json::write(writer, value);
}

void write_series(std::string& out, const IndicatorSeries& series, TimeTexts& times) {
  out += R"({"label":)";
  kova::json::append_escaped(out, series.label);
  out += R"(,"color":)";
  write_value(out, series.color);
  out += R"(,"lineWidth":)";
  write_value(out, series.line_width);
  out += R"(,"lineStyle":)";
  write_value(out, series.line_style);
  out += R"(,"pointSize":)";
  write_value(out, series.point_size);
  out += R"(,"kind":)";
  write_value(out, series.kind);
  out += R"(,"points":)";
  write_points(out, series.points, times);
  out += '}';
}

void write_result(std::string& out, const IndicatorResult& result, TimeTexts& times) {
  out += R"({"id":)";
  kova::json::append_escaped(out, result.id);
  out += R"(,"kind":)";
  write_value(out, result.kind);
  out += R"(,"series":[)";
  for (std::size_t i = 0; i < result.series.size(); ++i) {
    if (i > 0) out += ',';
    write_series(out, result.series[i], times);
  }
  out += R"(],"height":)";
  write_value(out, result.height);
  out += R"(,"refLines":)";
  write_value(out, result.ref_lines);
  out += R"(,"volumeProfile":)";
  write_value(out, result.volume_profile);
  out += '}';
}

}  // namespace

std::string chart_indicators_to_json(const ChartIndicatorsResponse& response) {
  std::string out;
  std::size_t points = 0;
  for (const auto& result : response.results) {
    for (const auto& series : result.series) points += series.points.size();
  }
  out.reserve(128 + points * 64);
  TimeTexts times;
  out += R"({"results":[)";
  for (std::size_t i = 0; i < response.results.size(); ++i) {
    if (i > 0) out += ',';
    write_result(out, response.results[i], times);
  }
  out += R"(],"skipped":)";
  write_value(out, response.skipped);
  out += R"(,"requestedAt":)";
  write_value(out, response.requested_at);
  out += '}';
  return out;
}

}  // namespace kova::domain
