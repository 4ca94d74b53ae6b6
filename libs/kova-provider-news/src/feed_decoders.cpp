// The multi-byte decoders. Each reads a lead byte and looks ahead at what may follow it; where
// the standard's decoder gives bytes back to its input, the position simply does not pass them,
// so they are read again from where they are.
#include "feed_decoders.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "kova/text/utf8.hpp"

namespace kova::provider::news::detail {

namespace {

using namespace std::string_view_literals;

// One UTF-16 unit per pointer from the first one; 0 where the index has no code point.
struct TwoByteIndex {
  std::uint32_t first;
  std::u16string_view units;
};

#include "../data/encoding_indexes.inc"

constexpr char32_t kReplacement = 0xFFFD;

unsigned byte_at(std::string_view in, std::size_t i) { return static_cast<unsigned char>(in[i]); }

bool within(unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; }

// The index's code point for a pointer; 0 when it has none.
char32_t code_point(const TwoByteIndex& index, std::uint32_t pointer) {
  if (pointer < index.first || pointer - index.first >= index.units.size()) return 0;
  return index.units[pointer - index.first];
}

char32_t big5_code_point(std::uint32_t pointer) {
  const char32_t unit = code_point(kBig5, pointer);
  if (unit != 0 && std::binary_search(kBig5Plane2.begin(), kBig5Plane2.end(), static_cast<char16_t>(pointer))) {
    return 0x20000 + unit;
  }
  return unit;
}

// A four-byte gb18030 form: the range the pointer falls in, counted on from its first code
// point; 0 past the BMP's ranges and past the last supplementary code point.
char32_t gb18030_range_code_point(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;  // 81 35 F4 37: the private-use character 0xA8BC gave up
  const auto* first = std::begin(kGb18030RangePointers);
  const auto at = static_cast<std::size_t>(std::upper_bound(first, std::end(kGb18030RangePointers), pointer) - first) - 1;
  return kGb18030RangeCodePoints[at] + (pointer - kGb18030RangePointers[at]);
}

// The rest of a two-byte form at `at`: its character, else U+FFFD with the second byte read
// again when it is ASCII. Returns where reading goes on.
std::size_t pair_end(std::string& out, char32_t c, unsigned second, std::size_t at) {
  if (c != 0) {
    text::append_utf8(out, c);
    return at + 2;
  }
  text::append_utf8(out, kReplacement);
  return second < 0x80 ? at + 1 : at + 2;
}

std::string reserved_for(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 2);
  return out;
}

// The loop of a decoder whose forms start with a lead byte: ASCII as itself, a byte that leads
// nothing (or ends the text) as one error, and the rest of a form read by `rest`, which returns
// where reading goes on.
template <class IsLead, class Rest>
std::string decode_leads(std::string_view in, IsLead is_lead, Rest rest) {
  std::string out = reserved_for(in);
  for (std::size_t i = 0; i < in.size();) {
    const unsigned lead = byte_at(in, i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
    } else if (!is_lead(lead) || i + 1 == in.size()) {
      text::append_utf8(out, kReplacement);
      ++i;
    } else {
      i = rest(out, lead, byte_at(in, i + 1), i);
    }
  }
  return out;
}

std::string big5(std::string_view in) {
  // Four pointers stand for a letter and a combining mark.
  struct Pair {
    std::uint32_t pointer;
    char32_t first, second;
  };
  constexpr std::array<Pair, 4> kPairs{{{1133, 0x00CA, 0x0304}, {1135, 0x00CA, 0x030C},
                                        {1164, 0x00EA, 0x0304}, {1166, 0x00EA, 0x030C}}};
  return decode_leads(in, [](unsigned lead) { return within(lead, 0x81, 0xFE); },
                      [&](std::string& out, unsigned lead, unsigned b, std::size_t i) -> std::size_t {
    char32_t c = 0;
    if (within(b, 0x40, 0x7E) || within(b, 0xA1, 0xFE)) {
      const std::uint32_t pointer = (lead - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
      const auto* pair = std::find_if(kPairs.begin(), kPairs.end(), [&](const Pair& p) { return p.pointer == pointer; });
      if (pair != kPairs.end()) {
        text::append_utf8(out, pair->first);
        text::append_utf8(out, pair->second);
        return i + 2;
      }
      c = big5_code_point(pointer);
    }
    return pair_end(out, c, b, i);
  });
}

std::string euc_kr(std::string_view in) {
  return decode_leads(in, [](unsigned lead) { return within(lead, 0x81, 0xFE); },
                      [](std::string& out, unsigned lead, unsigned b, std::size_t i) {
    const char32_t c = within(b, 0x41, 0xFE) ? code_point(kEucKr, (lead - 0x81) * 190 + (b - 0x41)) : 0;
    return pair_end(out, c, b, i);
  });
}

std::string gb18030(std::string_view in) {
  std::string out = reserved_for(in);
  for (std::size_t i = 0; i < in.size();) {
    const unsigned first = byte_at(in, i);
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
      ++i;
      continue;
    }
    if (first == 0x80) {
      text::append_utf8(out, 0x20AC);
      ++i;
      continue;
    }
    if (first == 0xFF || i + 1 == in.size()) {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    const unsigned second = byte_at(in, i + 1);
    if (!within(second, 0x30, 0x39)) {
      char32_t c = 0;
      if (within(second, 0x40, 0x7E) || within(second, 0x80, 0xFE)) {
        c = code_point(kGb18030, (first - 0x81) * 190 + (second - (second < 0x7F ? 0x40 : 0x41)));
      }
      i = pair_end(out, c, second, i);
      continue;
    }
    // A four-byte form. Cut short by the end of the text, it is one error; broken by a byte
    // out of place, only its first byte is, and the rest is read again.
    if (i + 2 == in.size()) {
      text::append_utf8(out, kReplacement);
      break;
    }
    const unsigned third = byte_at(in, i + 2);
    if (!within(third, 0x81, 0xFE)) {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    if (i + 3 == in.size()) {
      text::append_utf8(out, kReplacement);
      break;
    }
    const unsigned fourth = byte_at(in, i + 3);
    if (!within(fourth, 0x30, 0x39)) {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    const std::uint32_t pointer = (first - 0x81) * 12600 + (second - 0x30) * 1260 + (third - 0x81) * 10 + (fourth - 0x30);
    const char32_t c = gb18030_range_code_point(pointer);
    text::append_utf8(out, c != 0 ? c : kReplacement);
    i += 4;
  }
  return out;
}

std::string euc_jp(std::string_view in) {
  const auto is_lead = [](unsigned lead) { return lead == 0x8E || lead == 0x8F || within(lead, 0xA1, 0xFE); };
  return decode_leads(in, is_lead, [&](std::string& out, unsigned lead, unsigned b, std::size_t i) -> std::size_t {
    if (lead == 0x8E) return pair_end(out, within(b, 0xA1, 0xDF) ? 0xFF61 - 0xA1 + b : 0, b, i);  // half-width katakana
    if (lead == 0x8F && within(b, 0xA1, 0xFE)) {  // JIS X 0212, from its second byte on
      if (i + 2 == in.size()) {
        text::append_utf8(out, kReplacement);
        return in.size();
      }
      const unsigned third = byte_at(in, i + 2);
      const char32_t c = within(third, 0xA1, 0xFE) ? code_point(kJis0212, (b - 0xA1) * 94 + (third - 0xA1)) : 0;
      return pair_end(out, c, third, i + 1);
    }
    if (lead == 0x8F) return pair_end(out, 0, b, i);
    return pair_end(out, within(b, 0xA1, 0xFE) ? code_point(kJis0208, (lead - 0xA1) * 94 + (b - 0xA1)) : 0, b, i);
  });
}

std::string shift_jis(std::string_view in) {
  std::string out = reserved_for(in);
  for (std::size_t i = 0; i < in.size();) {
    const unsigned lead = byte_at(in, i);
    if (lead <= 0x80) {
      text::append_utf8(out, lead);
      ++i;
      continue;
    }
    if (within(lead, 0xA1, 0xDF)) {  // half-width katakana
      text::append_utf8(out, 0xFF61 - 0xA1 + lead);
      ++i;
      continue;
    }
    const bool is_lead = within(lead, 0x81, 0x9F) || within(lead, 0xE0, 0xFC);
    if (!is_lead || i + 1 == in.size()) {
      text::append_utf8(out, kReplacement);
      ++i;
      continue;
    }
    const unsigned b = byte_at(in, i + 1);
    char32_t c = 0;
    if (within(b, 0x40, 0x7E) || within(b, 0x80, 0xFC)) {
      const std::uint32_t pointer = (lead - (lead < 0xA0 ? 0x81 : 0xC1)) * 188 + (b - (b < 0x7F ? 0x40 : 0x41));
      // The user-defined rows map onto the private use area.
      c = within(pointer, 8836, 10715) ? 0xE000 - 8836 + pointer : code_point(kJis0208, pointer);
    }
    i = pair_end(out, c, b, i);
  }
  return out;
}

// ISO-2022-JP switches between character sets by escape sequences; a sequence that switches
// nothing in between (two in a row) is an error, as is any byte the set in force lacks.
std::string iso_2022_jp(std::string_view in) {
  enum class State : unsigned char { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  std::string out = reserved_for(in);
  State state = State::Ascii;
  State output_state = State::Ascii;
  unsigned lead = 0;
  bool output = false;  // whether nothing was read since the last escape sequence
  auto error = [&] { text::append_utf8(out, kReplacement); };
  std::size_t i = 0;
  for (;;) {
    const bool end = i == in.size();
    const unsigned b = end ? 0 : byte_at(in, i);
    if (!end) ++i;
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (end) return out;
        if (b == 0x1B) {
          state = State::EscapeStart;
          break;
        }
        output = false;
        if (state == State::Katakana) {
          if (within(b, 0x21, 0x5F)) text::append_utf8(out, 0xFF61 - 0x21 + b); else error();
        } else if (state == State::LeadByte) {
          if (within(b, 0x21, 0x7E)) {
            lead = b;
            state = State::TrailByte;
          } else {
            error();
          }
        } else if (b > 0x7F || b == 0x0E || b == 0x0F) {
          error();
        } else if (state == State::Roman && b == 0x5C) {
          text::append_utf8(out, 0x00A5);
        } else if (state == State::Roman && b == 0x7E) {
          text::append_utf8(out, 0x203E);
        } else {
          out.push_back(static_cast<char>(b));
        }
        break;
      case State::TrailByte:
        if (b == 0x1B && !end) {
          state = State::EscapeStart;
          error();
          break;
        }
        state = State::LeadByte;
        if (!end && within(b, 0x21, 0x7E)) {
          const char32_t c = code_point(kJis0208, (lead - 0x21) * 94 + (b - 0x21));
          if (c != 0) text::append_utf8(out, c); else error();
        } else {
          error();
        }
        break;
      case State::EscapeStart:
        if (!end && (b == 0x24 || b == 0x28)) {
          lead = b;
          state = State::Escape;
          break;
        }
        if (!end) --i;  // read again in the state before the escape
        output = false;
        state = output_state;
        error();
        break;
      case State::Escape: {
        std::optional<State> next;
        if (!end && lead == 0x28 && b == 0x42) next = State::Ascii;
        if (!end && lead == 0x28 && b == 0x4A) next = State::Roman;
        if (!end && lead == 0x28 && b == 0x49) next = State::Katakana;
        if (!end && lead == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        lead = 0;
        if (next) {
          state = output_state = *next;
          if (output) error();
          output = true;
          break;
        }
        i -= end ? 1 : 2;  // the byte after the escape is read again, and this one
        output = false;
        state = output_state;
        error();
        break;
      }
    }
  }
}

}  // namespace

std::string decode_multi_byte(std::string_view bytes, MultiByte encoding) {
  switch (encoding) {
    case MultiByte::Gb18030: return gb18030(bytes);
    case MultiByte::Big5: return big5(bytes);
    case MultiByte::EucJp: return euc_jp(bytes);
    case MultiByte::Iso2022Jp: return iso_2022_jp(bytes);
    case MultiByte::ShiftJis: return shift_jis(bytes);
    case MultiByte::EucKr: return euc_kr(bytes);
  }
  return {};
}

}  // namespace kova::provider::news::detail
