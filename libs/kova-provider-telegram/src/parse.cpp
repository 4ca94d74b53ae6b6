// The preview page scraper: message blocks cut out by their markers, each block's text, time and
// photo read by substring search; the channel title from og:title.
#include "kova/provider/telegram/parse.hpp"
#include "kova/domain/web_address.hpp"

#include "kova/provider/html.hpp"
#include "kova/text/utf8.hpp"
#include "unicode.hpp"

namespace kova::provider::telegram {
namespace {

// Cuts posts and the channel title out of a preview page by searching for fixed markers.
// parse_posts slices the page into one block per message and hands each to read_block, which
// returns a post or nothing; the scan goes on either way. A post needs its reference and a
// non-empty text, while time and photo are optional. message_text runs its steps in a fixed order,
// because tag stripping destroys the links and breaks that the earlier steps look for. The posts
// own their strings, so the page need only live during the call.
constexpr std::string_view block_marker = "js-widget_message\"";
// Searched for behind a block's own marker, so a hit belongs to a later wrapper and closes the
// current block.
constexpr std::string_view block_end = "tgme_widget_message_wrap";
constexpr std::string_view text_marker = "tgme_widget_message_text";
constexpr std::string_view photo_marker = "tgme_widget_message_photo_wrap";
constexpr std::string_view photo_url_marker = "background-image:url('";
constexpr std::string_view contact_title = "Telegram: Contact";
constexpr auto npos = std::string_view::npos;

// Drops leading white space and title emoji, then trailing white space.
std::string_view trim_line(std::string_view line) {
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    const char32_t c = text::next_char(line, next);
    if (!text::is_white_space(c) && !detail::is_title_emoji(c)) break;
    pos = next;
  }
  return text::trim(line.substr(pos));
}

// "@name" alone, or in one pair of parentheses.
bool is_lone_mention(std::string_view line) {
  // Only one pair of parentheses is taken off: "(@name)" passes, "((@name))" does not. "@" alone
  // and "()" fail the length test that follows.
  if (line.size() >= 2 && line.front() == '(' && line.back() == ')') line = line.substr(1, line.size() - 2);
  if (line.size() < 2 || line.front() != '@') return false;
  std::size_t pos = 1;
  detail::LetterOrDigit letter_or_digit;
  while (pos < line.size()) {
    const char32_t c = text::next_char(line, pos);
    if (c != U'_' && !letter_or_digit(c)) return false;
  }
  return true;
}

// Links whose visible text is only an ellipsis are dropped with their markup.
std::string drop_ellipsis_links(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t open = html.find("<a", pos);
    if (open == npos) break;
    const std::size_t tag_end = html.find('>', open);
    const std::size_t close = tag_end == npos ? npos : html.find("</a>", tag_end);
    // With no complete link left, the loop ends and the rest is copied unchanged below.
    if (close == npos) break;
    out.append(html.substr(pos, open - pos));
    // Entities are decoded before the comparison, so an ellipsis written as an entity counts as
    // well.
    const std::string visible = html::decode_entities(html::strip_tags(html.substr(tag_end + 1, close - tag_end - 1)));
    const std::string_view shown = text::trim(visible);
    // 4 is the length of the closing tag, so the copy resumes right behind the link.
    const std::size_t after = close + 4;
    if (shown != "..." && shown != "\u2026") out.append(html.substr(open, after - open));
    pos = after;
  }
  out.append(html.substr(pos));
  return out;
}

// Must run before the tags are stripped, or the words on both sides of a break would join into one
// line. Searching up to the closing bracket covers the br tag with or without a slash or
// attributes.
std::string breaks_to_line_feeds(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (pos < html.size()) {
    const std::size_t br = html.find("<br", pos);
    if (br == npos) break;
    const std::size_t end = html.find('>', br);
    if (end == npos) break;
    out.append(html.substr(pos, br - pos));
    out.push_back('\n');
    pos = end + 1;
  }
  out.append(html.substr(pos));
  return out;
}

std::string message_text(std::string_view html) {
  // Decoding comes after stripping, so an escaped angle bracket that the sender typed stays as
  // text and is not removed as a tag.
  const std::string plain =
      html::decode_entities(html::strip_tags(breaks_to_line_feeds(drop_ellipsis_links(html))));
  std::string out;
  std::size_t start = 0;
  while (start <= plain.size()) {
    std::size_t end = plain.find('\n', start);
    if (end == std::string::npos) end = plain.size();
    const std::string_view line = trim_line(std::string_view(plain).substr(start, end - start));
    // Skipping these lines before the separator is written leaves no blank lines; a message made
    // only of them gives an empty text, and read_block then rejects the block.
    if (!line.empty() && !is_lone_mention(line)) {
      if (!out.empty()) out.push_back('\n');
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

std::optional<ChannelPost> read_block(std::string_view block) {
  const std::size_t open_end = block.find('>');
  if (open_end == npos) return std::nullopt;
  // Only the block's opening tag is searched, so a reference in a nested element cannot be taken
  // for this post's.
  auto data_post = read_attribute(block.substr(0, open_end), "data-post");
  if (!data_post) return std::nullopt;
  const std::size_t text_at = block.find(text_marker);
  if (text_at == npos) return std::nullopt;
  const std::size_t text_open = block.find('>', text_at);
  if (text_open == npos) return std::nullopt;
  // The text ends at the first closing div, so this relies on the text element holding no div of
  // its own.
  const std::size_t text_close = block.find("</div>", text_open + 1);
  if (text_close == npos) return std::nullopt;
  std::string text = message_text(block.substr(text_open + 1, text_close - text_open - 1));
  if (text.empty()) return std::nullopt;

  // The required parts are in place; whatever is missing below leaves its field empty and does not
  // reject the post.
  ChannelPost post{std::move(*data_post), std::move(text), {}, std::nullopt};
  if (const std::size_t time_at = block.find("<time"); time_at != npos) {
    if (const std::size_t time_end = block.find('>', time_at); time_end != npos) {
      if (auto when = read_attribute(block.substr(time_at, time_end - time_at), "datetime"))
        post.published_at = std::move(*when);
    }
  }
  if (const std::size_t photo_at = block.find(photo_marker); photo_at != npos) {
    const std::size_t photo_end = block.find('>', photo_at);
    // The search is held to the photo's own tag, so a background image of a later element is not
    // picked up.
    const std::string_view tag = block.substr(photo_at, photo_end == npos ? npos : photo_end - photo_at);
    if (const std::size_t url_at = tag.find(photo_url_marker); url_at != npos) {
      const std::size_t from = url_at + photo_url_marker.size();
      if (const std::size_t quote = tag.find('\'', from); quote != npos)
        post.photo_url = domain::web_address(tag.substr(from, quote - from));
    }
  }
  return post;
}

}  // namespace

// Reads double-quoted values only. The closing quote is found before entities are decoded, so an
// escaped quote inside the value does not end it. An unterminated value gives none.
std::optional<std::string> read_attribute(std::string_view tag, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  const std::size_t at = tag.find(key);
  if (at == npos) return std::nullopt;
  const std::size_t from = at + key.size();
  const std::size_t close = tag.find('"', from);
  if (close == npos) return std::nullopt;
  return html::decode_entities(tag.substr(from, close - from));
}

std::vector<ChannelPost> parse_posts(std::string_view page) {
  std::vector<ChannelPost> posts;
  std::size_t search = 0;
  while (true) {
    // The marker's closing quote keeps it from matching a longer class name that merely begins the
    // same way.
    const std::size_t marker = page.find(block_marker, search);
    if (marker == npos) break;
    // Steps back to the start of the tag, so attributes written ahead of the class belong to the
    // block too. A marker at position 0 has nothing before it, and marker - 1 would wrap around.
    const std::size_t lt = marker == 0 ? npos : page.rfind('<', marker - 1);
    const std::size_t begin = lt == npos ? marker : lt;
    const std::size_t after = marker + block_marker.size();
    const std::size_t end = page.find(block_end, after);
    // The last message has no wrapper behind it, so its block runs to the end of the page.
    const std::string_view block = page.substr(begin, end == npos ? npos : end - begin);
    if (auto post = read_block(block)) posts.push_back(std::move(*post));
    // Goes on right behind the marker, not at the block's end, so each marker on the page is
    // visited and the search always moves forward.
    search = after;
  }
  return posts;
}

std::optional<std::string> channel_title(std::string_view page) {
  const std::size_t at = page.find("property=\"og:title\"");
  if (at == npos || at == 0) return std::nullopt;
  // Takes in the whole tag, so content is found whether it stands before or after the property.
  const std::size_t lt = page.rfind('<', at - 1);
  const std::size_t gt = page.find('>', at);
  if (lt == npos || gt == npos) return std::nullopt;
  auto content = read_attribute(page.substr(lt + 1, gt - lt - 1), "content");
  if (!content || content->starts_with(contact_title)) return std::nullopt;
  // read_attribute has decoded once already; this second pass turns a title that was escaped twice
  // into plain text.
  const std::string decoded = html::decode_entities(*content);
  std::string kept;
  kept.reserve(decoded.size());
  std::size_t pos = 0;
  while (pos < decoded.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(decoded, pos);
    // Drops emoji anywhere in the title, unlike trim_line, which removes them only at the front.
    if (!detail::is_title_emoji(c)) kept.append(decoded, start, pos - start);
  }
  // Must follow the emoji removal: an emoji between two words leaves two spaces behind, and a
  // title of emoji alone ends up empty and gives none.
  std::string title = detail::collapse_white_space(kept);
  if (title.empty()) return std::nullopt;
  return title;
}

}  // namespace kova::provider::telegram
