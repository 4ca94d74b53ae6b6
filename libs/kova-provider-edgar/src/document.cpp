// The filing-document scanners: attribute occurrences, quoted values and tags found by plain
// substring search on one ASCII-lower-cased copy of the input, so that positions in the copy and
// in the original agree.
#include "kova/provider/edgar/document.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "kova/http/message.hpp"
#include "kova/provider/html.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::edgar {

namespace {

// Scans filing pages as plain text, without building a tree, to list a filing's documents, rewrite
// links, swap in images, find item sections and join parts into one page. Searches run on a
// lower-cased copy while results are cut from the original, so both must have equal length.
// index_documents builds on the table, attribute and link helpers, and item_sections on the tag
// and item-number ones. image_sources and embed_images form a pair: the source strings listed by
// the first are the keys matched by the second. The functions share no mutable state.
constexpr std::string_view kArchivePath = "/Archives/edgar/data/";

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An occurrence of "name=" counts only when no name byte stands right before it.
bool counts(std::string_view lower, std::size_t at) { return at == 0 || !name_byte(lower[at - 1]); }

std::string_view before_last_slash(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : url.substr(0, slash);
}

std::string_view after_last_slash(std::string_view url) {
  const auto slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Query and fragment are cut off first, so "a.PNG?x=1" counts as an image. When neither is
// present, find_first_of gives npos and substr keeps the whole string.
bool is_image_path(std::string_view value) {
  auto lower = text::to_ascii_lower(value);
  lower = lower.substr(0, lower.find_first_of("?#"));
  if (lower.size() <= 3) return false;
  for (std::string_view ending : {".gif", ".jpg", ".jpeg", ".png", ".webp"})
    if (lower.ends_with(ending)) return true;
  return false;
}

// Copies `html`, handing every quoted value of the named attributes to `replace`. The next
// occurrence of each name is remembered, so the walk stays one forward pass.
template <class Replace>
std::string rewrite_attributes(std::string_view html, const std::vector<std::string_view>& names, Replace replace) {
  const std::string lower = text::to_ascii_lower(html);
  std::vector<std::string> keys;
  for (auto name : names) keys.push_back(text::to_ascii_lower(name) + "=");
  std::vector<std::size_t> next(keys.size(), 0);
  // Separates "not searched yet" from a search that ended in npos; a name known to be absent from
  // the rest is not searched for again.
  std::vector<bool> known(keys.size(), false);
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t best = std::string::npos, best_len = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Searches again only when the remembered hit lies behind pos, which happens when it was
      // consumed or fell inside a value just replaced.
      if (!known[i] || (next[i] != std::string::npos && next[i] < pos)) {
        next[i] = lower.find(keys[i], pos);
        known[i] = true;
      }
      if (next[i] != std::string::npos && next[i] < best) {
        best = next[i];
        best_len = keys[i].size();
      }
    }
    if (best == std::string::npos) {
      out.append(html.substr(pos));
      return out;
    }
    const std::size_t value_at = best + best_len;
    // Copies everything through the "=" before judging the hit, so a rejected occurrence stays in
    // the output unchanged and pos still moves forward.
    out.append(html.substr(pos, value_at - pos));
    pos = value_at;
    if (!counts(lower, best) || value_at >= html.size() || (html[value_at] != '"' && html[value_at] != '\'')) continue;
    const char quote = html[value_at];
    out.push_back(quote);
    const auto close = html.find(quote, value_at + 1);
    // With no closing quote the remainder is copied as it stands and replace is not called.
    if (close == std::string_view::npos) {
      out.append(html.substr(value_at + 1));
      return out;
    }
    out += replace(html.substr(value_at + 1, close - value_at - 1));
    // Resumes at the closing quote, not after it, so the next copy step writes that quote. Text
    // inside the old value is not searched for attribute names.
    pos = close;
  }
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts digits with one optional leading plus: "+7" gives 7. Anything else gives the largest
// 32-bit value, which puts such rows last when index_documents sorts. The limit is checked after
// each digit, so the 64-bit sum cannot overflow however long the input is.
std::uint32_t sequence_of(std::string_view seq) {
  constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  if (seq.starts_with('+')) seq.remove_prefix(1);
  if (seq.empty() || !all_digits(seq)) return kNone;
  std::uint64_t n = 0;
  for (char c : seq) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return kNone;
  }
  return static_cast<std::uint32_t>(n);
}

std::string_view drop_trailing_dots(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

}  // namespace

// What follows the origin must begin with one of the slash paths, so origin has to come without a
// trailing slash, and a longer host name that merely starts with the same text is refused.
bool is_archive_document_url(std::string_view origin, std::string_view url) {
  if (!url.starts_with(origin)) return false;
  const auto rest = url.substr(origin.size());
  return rest.starts_with(kArchivePath) || rest.starts_with("/ix?doc=/Archives/edgar/data/") ||
         rest.starts_with("/ix.xhtml?doc=/Archives/edgar/data/");
}

std::string document_file_name(std::string_view url) {
  const auto name = after_last_slash(url);
  return std::string(name.substr(0, name.find('?')));
}

// A declared image type wins over the name. Otherwise the ending decides, with query and fragment
// removed, and any other name, even an empty one, yields GIF.
std::string image_media_type(std::string_view content_type, std::string_view name) {
  // The media type a browser reads in the field, whose lines may have been joined into a list.
  if (const auto declared = http::extract_mime_type(content_type); declared && declared->essence.starts_with("image/")) {
    return declared->essence;
  }
  auto lower = text::to_ascii_lower(name);
  lower = lower.substr(0, lower.find_first_of("?#"));
  if (lower.ends_with(".png")) return "image/png";
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/gif";
}

// The limit counts bytes, not characters. A two-byte character with a limit of 1 gives an empty
// string, since text[1] is a continuation byte and end steps back to 0.
std::string truncate_at_char_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that the limit cuts.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::string unwrap_ixbrl_viewer_link(std::string_view origin, std::string_view url) {
  auto at = url.find("/ix?doc=");
  if (at == std::string_view::npos) at = url.find("/ix.xhtml?doc=");
  if (at == std::string_view::npos) return std::string(url);
  // The search starts at the viewer path, so it finds the "doc=" of that marker; 4 is its length.
  // With "/ix?doc=/Archives/a.htm&x=1" the value is "/Archives/a.htm", and the origin goes in
  // front. A value that does not start with a slash leaves the URL as it was.
  const auto start = url.find("doc=", at) + 4;
  const auto end = url.find_first_of("&#", start);
  const auto value = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (value.empty() || value.front() != '/') return std::string(url);
  return std::string(origin) + std::string(value);
}

namespace document {

// Tags vanish without leaving a space: "a<b>b</b>" becomes "ab". Entities are kept undecoded, a
// stray ">" is dropped, and a "<" that is never closed swallows the rest.
std::string text_without_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool inside = false;
  for (char c : html) {
    if (inside) {
      if (c == '>') inside = false;
    } else if (c == '<') {
      inside = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
  return std::string(text::trim(out));
}

// The views point into html, so the caller must keep that buffer alive. An element ends at the
// first closing tag after it; if there is none, it runs to the end of the input.
std::vector<std::string_view> element_contents(std::string_view html, std::string_view tag) {
  const std::string lower = text::to_ascii_lower(html);
  const std::string open = "<" + text::to_ascii_lower(tag);
  const std::string close = "</" + text::to_ascii_lower(tag);
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto start_tag = lower.find(open, pos);
    if (start_tag == std::string::npos) break;
    const auto gt = lower.find('>', start_tag);
    if (gt == std::string::npos) break;
    const auto content = gt + 1;
    const auto end_tag = lower.find(close, content);
    const auto end = end_tag == std::string::npos ? html.size() : end_tag;
    out.push_back(html.substr(content, end - content));
    // Continues at the closing tag, so an opening tag nested in the content just taken gives no
    // entry of its own.
    pos = end;
  }
  return out;
}

// Applies the same acceptance rules as rewrite_attributes: a name boundary before, a quote right
// after the "=", and a matching closing quote. Values are undecoded views into html, in page
// order.
std::vector<std::string_view> attribute_values(std::string_view html, std::string_view name) {
  const std::string lower = text::to_ascii_lower(html);
  const std::string key = text::to_ascii_lower(name) + "=";
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    const auto at = lower.find(key, pos);
    if (at == std::string::npos) break;
    const auto value_at = at + key.size();
    pos = value_at;
    if (!counts(lower, at) || value_at >= html.size() || (html[value_at] != '"' && html[value_at] != '\'')) continue;
    const auto close = html.find(html[value_at], value_at + 1);
    if (close == std::string_view::npos) break;
    out.push_back(html.substr(value_at + 1, close - value_at - 1));
    pos = close;
  }
  return out;
}

std::optional<std::size_t> find_ignoring_case(std::string_view text, std::string_view lower_needle) {
  const auto at = text::to_ascii_lower(text).find(lower_needle);
  if (at == std::string::npos) return std::nullopt;
  return at;
}

// An empty value or a fragment comes back exactly as given, untrimmed. Absolute and "//" links are
// only trimmed, a leading slash joins to the origin, and the rest joins to base, which must have
// no trailing slash: "a.htm" becomes base + "/a.htm".
std::string resolve_link(std::string_view origin, std::string_view value, std::string_view base) {
  const auto trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.front() == '#') return std::string(value);
  const auto lower = text::to_ascii_lower(trimmed.substr(0, 8));
  for (std::string_view scheme : {"http://", "https://", "data:", "mailto:", "//"})
    if (lower.starts_with(scheme)) return std::string(trimmed);
  if (trimmed.front() == '/') return std::string(origin) + std::string(trimmed);
  return std::string(base) + "/" + std::string(trimmed);
}

std::optional<std::string> filing_index_url(std::string_view origin, std::string_view url) {
  if (url.find("-index.htm") != std::string_view::npos) return std::string(url);
  const auto at = url.find(kArchivePath);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = url.substr(at + kArchivePath.size());
  const auto cik_end = rest.find('/');
  if (cik_end == std::string_view::npos) return std::nullopt;
  const auto cik = rest.substr(0, cik_end);
  const auto after = rest.substr(cik_end + 1);
  const auto folder_end = after.find('/');
  if (folder_end == std::string_view::npos) return std::nullopt;
  const auto folder = after.substr(0, folder_end);
  // The folder must be exactly 18 digits because it is cut into 10, 2 and 6 below:
  // 000012345624000001 becomes 0000123456-24-000001-index.htm.
  if (folder.size() != 18 || !all_digits(folder)) return std::nullopt;
  return std::string(origin) + std::string(kArchivePath) + std::string(cik) + "/" + std::string(folder) + "/" +
         std::string(folder.substr(0, 10)) + "-" + std::string(folder.substr(10, 2)) + "-" +
         std::string(folder.substr(12, 6)) + "-index.htm";
}

std::vector<IndexDocument> index_documents(std::string_view origin, std::string_view page, std::string_view index_url) {
  const std::string lower = text::to_ascii_lower(page);
  const auto start = lower.find("document format files");
  if (start == std::string::npos) return {};
  const auto end = lower.find("data files", start);
  // Limits the scan to the stretch between the two headings, so rows listed under "data files" are
  // left out. Without the second heading it runs to the end of the page.
  const auto section = page.substr(start, end == std::string::npos ? std::string_view::npos : end - start);
  const auto base = before_last_slash(index_url);
  std::vector<IndexDocument> rows;
  std::set<std::string, std::less<>> taken;
  for (auto row : element_contents(section, "tr")) {
    const auto cells = element_contents(row, "td");
    // Cells 0 to 3 are read below, so shorter rows are dropped here; this also removes rows that
    // have no td cells.
    if (cells.size() < 4) continue;
    const auto seq = text_without_tags(cells[0]);
    const auto description = text_without_tags(cells[1]);
    const auto name = text_without_tags(cells[2]);
    const auto type = text::to_ascii_upper(text_without_tags(cells[3]));
    const auto links = attribute_values(row, "href");
    if (links.empty()) continue;
    auto test_name = text::to_ascii_lower(after_last_slash(name));
    // The name cell decides the file type; the link's last segment stands in when that cell is
    // empty.
    if (test_name.empty()) test_name = text::to_ascii_lower(after_last_slash(links.front()));
    test_name = test_name.substr(0, test_name.find('?'));
    const bool page_file = test_name.size() > 3 && (test_name.ends_with(".htm") || test_name.ends_with(".html")) &&
                           !test_name.ends_with("-index.htm") && !test_name.ends_with("-index.html");
    if (!page_file) continue;
    // Keeps exhibits, recognised by type or by description, and the row whose sequence is "1".
    // Other pages in the table are left out.
    const bool wanted =
        type.starts_with("EX-") || text::to_ascii_lower(description).starts_with("ex-") || seq == "1";
    if (!wanted) continue;
    auto url = unwrap_ixbrl_viewer_link(origin, resolve_link(origin, links.front(), base));
    // Compared after unwrapping, so a viewer link and a direct link to the same document count as
    // one, and the earlier row wins.
    if (!taken.insert(url).second) continue;
    IndexDocument doc;
    doc.url = std::move(url);
    doc.kind = type;
    doc.name = name.empty() ? test_name : name;
    doc.sequence = sequence_of(seq);
    doc.description = description;
    rows.push_back(std::move(doc));
  }
  // Stability keeps table order among rows with equal sequence, including those that sequence_of
  // could not read.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const IndexDocument& a, const IndexDocument& b) { return a.sequence < b.sequence; });
  return rows;
}

// Takes the first text block only; 6 is the length of "<text>". A missing closing tag extends it
// to the end, and a body without the opening tag is returned whole and untrimmed.
std::string submission_text(std::string_view body) {
  const std::string lower = text::to_ascii_lower(body);
  const auto open = lower.find("<text>");
  if (open == std::string::npos) return std::string(body);
  const auto start = open + 6;
  const auto close = lower.find("</text>", start);
  const auto inner = body.substr(start, close == std::string::npos ? std::string_view::npos : close - start);
  return std::string(text::trim(inner));
}

// Returns the offset of the name and the length of the name plus "=", so their sum is where the
// value begins. Offsets count from the start of text, not from the from argument.
std::optional<std::pair<std::size_t, std::size_t>> earliest_attribute(std::string_view text, std::size_t from,
                                                                      const std::vector<std::string_view>& names) {
  const std::string lower = text::to_ascii_lower(text);
  std::optional<std::pair<std::size_t, std::size_t>> best;
  for (auto name : names) {
    const auto key = text::to_ascii_lower(name) + "=";
    const auto at = lower.find(key, from);
    if (at != std::string::npos && (!best || at < best->first)) best = std::pair{at, key.size()};
  }
  return best;
}

std::string absolutize_links(std::string_view origin, std::string_view html, std::string_view document_url) {
  const auto base = before_last_slash(document_url);
  return rewrite_attributes(html, {"src", "href"}, [&](std::string_view value) {
    if (value.starts_with('#')) return std::string(value);
    return resolve_link(origin, value, base);
  });
}

// Sources are returned exactly as written, because embed_images compares them byte for byte.
// Duplicates are dropped by the same exact comparison, with the first position kept; the set may
// hold views because html outlives it.
std::vector<std::string> image_sources(std::string_view html) {
  std::vector<std::string> out;
  std::set<std::string_view> seen;
  for (auto value : attribute_values(html, "src")) {
    if (!is_image_path(value) || !seen.insert(value).second) continue;
    out.emplace_back(value);
  }
  return out;
}

// Each quoted src value becomes either the data URL of the image whose source matches or an empty
// string, so no accepted src keeps its old link. To be matched, the images must carry the strings
// from image_sources and the html must not have had its links rewritten in between.
std::string embed_images(std::string_view html, const std::vector<EmbeddedImage>& images) {
  return rewrite_attributes(html, {"src"}, [&](std::string_view value) {
    if (is_image_path(value)) {
      for (const auto& image : images)
        if (image.source == value) return image.data_url;
    }
    return std::string();
  });
}

// Reads digits and dots, then at most one letter, which is upper-cased. "Item 1a. Risk" gives
// "1A", "ITEM 5.02" gives "5.02" and "Item 7." gives "7". "Items 1" gives nothing, since a letter
// comes before any digit.
std::optional<std::string> parse_item_number(std::string_view text) {
  const auto trimmed = text::trim(text);
  const auto head = trimmed.substr(0, 4);
  if (head != "Item" && head != "ITEM" && head != "item") return std::nullopt;
  const auto rest = text::trim_start(trimmed.substr(4));
  std::string number;
  for (char c : rest) {
    if ((c >= '0' && c <= '9') || c == '.') {
      number.push_back(c);
      continue;
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && !number.empty()) number.push_back(text::ascii_upper(c));
    break;
  }
  // The view points into number itself, so a separate string is built before the assignment
  // replaces the contents.
  number = std::string(drop_trailing_dots(number));
  if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
  return number;
}

std::string shorten_title(std::string_view text) { return text::take_chars(text, 60); }

// Tries the page's own contents links first, since those carry an anchor to jump to. Only if they
// yield no entry does it read headings, whose sections have no anchor.
std::vector<ItemSection> item_sections(std::string_view page) {
  const std::string lower = text::to_ascii_lower(page);
  struct Link {
    std::string target;
    std::string text;
  };
  std::vector<Link> links;
  std::size_t pos = 0;
  for (;;) {
    const auto open = lower.find("<a ", pos);
    if (open == std::string::npos) break;
    const auto gt = lower.find('>', open);
    if (gt == std::string::npos) break;
    const auto targets = attribute_values(page.substr(open, gt - open), "href");
    const auto close = lower.find("</a", gt + 1);
    const auto end = close == std::string::npos ? page.size() : close;
    // Links without a target are stored too, so they take up places in the four-link window used
    // below.
    links.push_back(Link{targets.empty() ? std::string() : std::string(targets.front()),
                         text_without_tags(page.substr(gt + 1, end - gt - 1))});
    if (close == std::string::npos) break;
    pos = close;
  }

  std::vector<ItemSection> entries;
  std::set<std::string> numbered;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const auto& link = links[i];
    if (link.target.empty() || link.target.front() != '#') continue;
    auto number = parse_item_number(link.text);
    if (!number || numbered.contains(*number)) continue;
    const Link* titled = nullptr;
    // A contents row often links the number and the title separately to the same anchor. For "Item
    // 1A." to "#r" followed by "Risk Factors" to "#r", the entry is 1A, Risk Factors, r. Looking
    // just four links ahead keeps the title close to its number.
    for (std::size_t j = i + 1; j < links.size() && j <= i + 4; ++j) {
      if (links[j].target == link.target && !text::trim(links[j].text).empty()) {
        titled = &links[j];
        break;
      }
    }
    if (titled == nullptr) continue;
    // Marked only once a title is found, so an untitled link does not block a later one with the
    // same number.
    numbered.insert(*number);
    entries.push_back(ItemSection{*number, shorten_title(drop_trailing_dots(text::trim(titled->text))),
                                  link.target.substr(1)});
  }
  if (!entries.empty()) return entries;

  std::vector<std::pair<std::string, std::string>> records;
  for (std::string_view tag : {"h1", "h2", "h3", "h4", "b", "strong"}) {
    for (auto content : element_contents(page, tag)) {
      const auto heading = text_without_tags(content);
      auto number = parse_item_number(heading);
      if (!number) continue;
      const auto at = heading.find(*number);
      if (at == std::string::npos) continue;
      std::string_view rest = std::string_view(heading).substr(at + number->size());
      // Strips any mix of separators between number and title: " – Results" becomes "Results". The
      // two byte sequences are the UTF-8 en dash and em dash, three bytes each.
      for (;;) {
        if (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '.' || rest.front() == ':')) {
          rest.remove_prefix(1);
        } else if (rest.starts_with("\xE2\x80\x93") || rest.starts_with("\xE2\x80\x94")) {
          rest.remove_prefix(3);
        } else {
          break;
        }
      }
      const auto title = text::trim(rest);
      if (!title.empty()) records.emplace_back(std::move(*number), std::string(title));
    }
  }
  // Records come grouped by tag, h1 first and strong last, and in page order only within a tag.
  // For a repeated number the earliest record wins, so a heading level beats bold text. The set is
  // still empty here, as it is filled only together with entries.
  for (auto& [number, title] : records) {
    if (!numbered.insert(number).second) continue;
    entries.push_back(ItemSection{number, shorten_title(title), std::nullopt});
  }
  return entries;
}

std::string combine_parts(const std::vector<DocumentPart>& parts) {
  // A single part is returned untouched, with no new shell around it. An empty list falls through
  // and gives an empty page.
  if (parts.size() == 1) return parts.front().html;
  std::string head, body;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view html = parts[i].html;
    const std::string lower = text::to_ascii_lower(html);
    if (const auto h = lower.find("<head"); h != std::string::npos) {
      if (const auto gt = lower.find('>', h); gt != std::string::npos) {
        // Head contents of the parts are joined in order into one head, so styles from a later
        // part apply to the whole page.
        if (const auto end = lower.find("</head", gt); end != std::string::npos) head.append(html.substr(gt + 1, end - gt - 1));
      }
    }
    if (i > 0) {
      body +=
          "<div data-kova-filing-part=\"separator\" style=\"margin:36px 0 24px;padding-top:18px;border-top:1px solid "
          "#2a2a2a;font:700 13px sans-serif;letter-spacing:.08em;text-transform:uppercase;\">";
      // The label is plain text and is escaped; the parts' html is inserted as markup.
      body += html::escape_text(parts[i].label);
      body += "</div>";
    }
    const auto b = lower.find("<body");
    const auto gt = b == std::string::npos ? std::string::npos : lower.find('>', b);
    // A part without a complete body tag is added whole; otherwise only what lies between the body
    // tags is taken, to the end of the part if the closing tag is absent.
    if (gt == std::string::npos) {
      body.append(html);
    } else {
      const auto end = lower.find("</body", gt);
      body.append(html.substr(gt + 1, end == std::string::npos ? std::string_view::npos : end - gt - 1));
    }
  }
  return "<html><head>" + head + "</head><body>" + body + "</body></html>";
}

std::string html_to_text(std::string_view page) { return html::remove_active_content(page); }

}  // namespace document
}  // namespace kova::provider::edgar
