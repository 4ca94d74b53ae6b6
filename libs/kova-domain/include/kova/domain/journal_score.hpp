// A journal statistic with its sample, and the journal score card built from six of them,
// with their JSON forms (every key written, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// A statistic, the size of the sample it rests on, whether that sample is enough to show it,
// and why no value is given.
struct JournalMeasure {
  std::optional<Decimal> value;
  std::uint32_t sample = 0;
  bool sufficient = false;
  std::optional<std::string> refusal;

  bool operator==(const JournalMeasure& o) const {
    return value.has_value() == o.value.has_value() && (!value || value->identical(*o.value)) &&
           sample == o.sample && sufficient == o.sufficient && refusal == o.refusal;
  }
};
using SampledValue = JournalMeasure;

struct JournalScoreAxis {
  std::string key;
  std::string label;
  JournalMeasure raw;
  JournalMeasure score;

  bool operator==(const JournalScoreAxis&) const = default;
};

struct JournalScore {
  std::vector<JournalScoreAxis> axes;
  JournalMeasure composite;
  std::uint32_t axes_measured = 0;
  std::uint32_t axes_total = 6;

  bool operator==(const JournalScore&) const = default;
};

const kova::json::Record<JournalMeasure>& json_record(std::type_identity<JournalMeasure>);
const kova::json::Record<JournalScoreAxis>& json_record(std::type_identity<JournalScoreAxis>);
const kova::json::Record<JournalScore>& json_record(std::type_identity<JournalScore>);

}  // namespace kova::domain
