// Nitter RSS: the feed test, the item walk over the pull reader's events, and the post rules
// (kind, text, symbols, pictures, quoted post).
#include "kova/provider/x/parse.hpp"

#include <algorithm>

#include "kova/domain/web_address.hpp"
#include "kova/provider/html.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/tag.hpp"
#include "kova/provider/x/media.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "text.hpp"
#include "xml_reader.hpp"

namespace kova::provider::x {
namespace {

// Reads a feed in two stages. parse_feed walks the XML events once, gathers character data in one
// buffer and hands it to a field of the open item, or to the channel title, when an element ends.
// parse_post then turns one such item into a post: the title gives the kind and the text, and the
// HTML description gives the pictures, the video mark and the quoted post. The stages share no
// state, so an item with gaps passes the first and is refused in the second.
constexpr auto npos = std::string_view::npos;

// Drops the namespace prefix and lowers the case, so "dc:creator" becomes "creator" and "pubDate"
// becomes "pubdate", the spellings parse_feed compares with.
std::string local_name(std::string_view name) {
  if (const std::size_t colon = name.rfind(':'); colon != npos) name.remove_prefix(colon + 1);
  std::string out;
  append_valid_utf8(out, name);
  for (char& c : out) c = text::ascii_lower(c);
  return out;
}

// A character reference or one of the five XML names; &nbsp; is a plain space; anything else
// gives nothing.
void append_reference(std::string& out, std::string_view body) {
  if (body.starts_with('#')) {
    std::uint32_t value = 0;
    bool ok = body.size() > 1;
    const bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
    const std::string_view digits = body.substr(hex ? 2 : 1);
    // Eight digits at most keep the value within 32 bits, even for "FFFFFFFF". Leading zeros count
    // towards the eight.
    ok = ok && !digits.empty() && digits.size() <= 8;
    for (char c : digits) {
      if (!ok) break;
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      else value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
    }
    // Zero, surrogates and values above the Unicode range add nothing to the text; "#x41" gives
    // 65, the letter A.
    if (ok && value > 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF))
      text::append_utf8(out, static_cast<char32_t>(value));
    return;
  }
  if (body == "lt") out += '<';
  else if (body == "gt") out += '>';
  else if (body == "amp") out += '&';
  else if (body == "quot") out += '"';
  else if (body == "apos") out += '\'';
  else if (body == "nbsp") out += ' ';
}

// "desk/status/1000000#m" gives "1000000": the text after the last "/status/", cut at the first
// "?" or "#". Anything other than digits gives an empty id, which parse_post refuses.
std::string item_id(std::string_view guid) {
  std::string_view id = text::trim(guid);
  if (const std::size_t at = id.rfind("/status/"); at != npos) id.remove_prefix(at + 8);
  id = id.substr(0, id.find_first_of("?#"));
  while (id.ends_with('/')) id.remove_suffix(1);
  id = text::trim(id);
  if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return std::string(id);
}

std::vector<std::string> symbols_of(std::string_view text) {
  std::vector<std::string> out;
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  std::size_t pos = 0;
  while ((pos = text.find('$', pos)) != npos) {
    std::size_t end = pos + 1;
    while (end < text.size() && end - pos - 1 < 5 && letter(text[end])) ++end;
    const std::size_t letters = end - pos - 1;
    if (letters > 0 && (end == text.size() || !letter(text[end]))) {
      std::string symbol = text::to_ascii_upper(text.substr(pos + 1, letters));
      // Compared after upper-casing, so "$spy" and "$SPY" are one symbol. Further symbols are
      // ignored once three are held.
      if (out.size() < MAX_POST_SYMBOLS && std::find(out.begin(), out.end(), symbol) == out.end())
        out.push_back(std::move(symbol));
    }
    pos = letters > 0 ? end : pos + 1;
  }
  return out;
}

std::vector<std::string> images_of(std::string_view main, std::string_view media_base) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (out.size() < MAX_POST_IMAGES) {
    const std::size_t at = main.find("<img ", from);
    if (at == npos) break;
    // Moves on before any of the checks below can skip the tag; otherwise the same tag would be
    // found again without end.
    from = at + 5;
    const std::size_t close = main.find('>', at);
    if (close == npos) continue;
    const std::string_view tag = main.substr(at, close - at);
    const std::size_t src = tag.find("src=\"");
    if (src == npos) continue;
    const std::size_t end = tag.find('"', src + 5);
    if (end == npos) continue;
    // The attribute is HTML, so its entities are decoded before the link is examined.
    const auto link = media_url_from_pic_link(html::decode_entities(tag.substr(src + 5, end - src - 5)), media_base);
    auto url = link ? domain::web_address(*link) : std::nullopt;
    // Profile pictures, emoji and repeats are passed over without using up one of the four places.
    if (!url || std::find(out.begin(), out.end(), *url) != out.end()) continue;
    out.push_back(std::move(*url));
  }
  return out;
}

// The bold line names the quoted account: "Example Desk (@exampledesk)" gives the author
// "exampledesk" and the name "Example Desk". Without that line or a handle in it there is no
// quoted post.
std::optional<domain::XQuotedPost> quoted_of(std::string_view quoted) {
  const std::size_t bold = quoted.find("<b>");
  if (bold == npos) return std::nullopt;
  const std::size_t bold_end = quoted.find("</b>", bold + 3);
  if (bold_end == npos) return std::nullopt;
  const std::string name =
      collapse_whitespace(html::decode_entities(html::strip_tags(quoted.substr(bold + 3, bold_end - bold - 3))));
  // The last " (@" is taken, so a display name may itself contain one.
  const std::size_t at = name.rfind(" (@");
  if (at == npos) return std::nullopt;
  std::string_view author = std::string_view(name).substr(at + 3);
  while (author.ends_with(')')) author.remove_suffix(1);
  author = text::trim(author);
  if (author.empty()) return std::nullopt;
  std::string_view body = quoted.substr(bold_end + 4);
  // The quoted text ends at the footer, or runs to the end when there is none.
  body = body.substr(0, body.find("<footer>"));
  return domain::XQuotedPost{std::string(author), std::string(text::trim(std::string_view(name).substr(0, at))),
                             collapse_whitespace(html::decode_entities(html::strip_tags(body)))};
}

}  // namespace

std::string collapse_whitespace(std::string_view text) { return news::collapse_white_space(text); }

std::optional<XFeedPage> parse_feed(std::string_view body) {
  // The cut at 1,024 bytes can fall inside a character, so the head is made valid UTF-8 before it
  // is trimmed.
  const std::string head = to_valid_utf8(body.substr(0, FEED_HEAD_BYTES));
  const std::string_view trimmed_head = text::trim_start(head);
  // The opening must look like XML or RSS and an "<item>" must stand somewhere in the body, so a
  // feed without items is treated as no feed.
  if (!(trimmed_head.starts_with("<?xml") || trimmed_head.starts_with("<rss")) || body.find("<item>") == npos)
    return std::nullopt;

  XFeedPage page;
  std::vector<std::string> stack;
  std::string buffer;
  std::optional<XFeedItem> item;
  std::size_t item_depth = 0;
  std::string channel_title;
  bool in_image = false;

  xml::Reader reader(body);
  bool full = false;
  bool discard = false;  // the item being read comes after a full page: its fields are not read
  for (xml::Event e = reader.next(); !full && e.kind != xml::EventKind::Eof && e.kind != xml::EventKind::Error;
       e = reader.next()) {
    switch (e.kind) {
      case xml::EventKind::Start: {
        std::string name = local_name(e.name);
        // A channel's image has a title of its own; the flag keeps it from being taken for the
        // channel title.
        if (name == "image" && !item) in_image = true;
        if (name == "item" && !item) {
          item.emplace();
          discard = page.items.size() >= MAX_FEED_ITEMS;
          // The depth of the stack once this item is on it. With rss and channel open it is 3.
          item_depth = stack.size() + 1;
        }
        stack.push_back(std::move(name));
        // Text counts from the latest tag on, so the line breaks between elements never reach a
        // field.
        buffer.clear();
        break;
      }
      case xml::EventKind::Text:
        // Text holds no references here (the reader hands them over one by one).
        append_valid_utf8(buffer, e.text);
        break;
      case xml::EventKind::CData:
        append_valid_utf8(buffer, e.text);
        break;
      case xml::EventKind::Reference:
        append_reference(buffer, e.name);
        break;
      case xml::EventKind::End: {
        const std::string name = local_name(e.name);
        if (!stack.empty() && stack.back() == name) stack.pop_back();
        // True when the element just closed was a child of the item itself. With a depth of 3,
        // closing the item's title takes the stack from 4 to 3, while an element nested deeper
        // leaves it at 4 or more.
        const bool direct = item && !discard && stack.size() == item_depth;
        if (name == "item" && item) {
          // An id or a title is enough to keep the item here. A refusal page is recognised by its
          // title, so an item without an id must survive this step.
          if (!discard && (!text::trim(item->id).empty() || !text::trim(item->title).empty()))
            page.items.push_back(std::move(*item));
          item.reset();
          // Later items are dropped anyway: once the page is full and titled, nothing read later
          // can change it.
          full = page.items.size() >= MAX_FEED_ITEMS && !channel_title.empty();
        } else if (name == "title") {
          if (item) {
            if (direct && item->title.empty()) item->title = collapse_whitespace(html::strip_tags(buffer));
          } else if (channel_title.empty() && !in_image) {
            channel_title = std::string(text::trim(buffer));
          }
        } else if (name == "image") {
          in_image = false;
        } else if (direct && name == "guid" && item->id.empty()) {
          item->id = item_id(buffer);
        } else if (direct && name == "pubdate" && item->published_at.empty()) {
          // A date that cannot be read leaves the field empty, and a later pubDate in the same
          // item may still fill it.
          if (auto when = news::parse::parse_entry_date(text::trim(buffer))) item->published_at = std::move(*when);
        } else if (direct && name == "creator" && item->creator.empty()) {
          std::string_view creator = text::trim(buffer);
          while (creator.starts_with('@')) creator.remove_prefix(1);
          item->creator = std::string(creator);
        } else if (direct && name == "description" && item->description.empty()) {
          // Kept as HTML, because parse_post looks for its tags.
          item->description = buffer;
        }
        buffer.clear();
        break;
      }
      default:
        break;
    }
  }
  if (page.items.size() > MAX_FEED_ITEMS) page.items.resize(MAX_FEED_ITEMS);
  std::string_view title = text::trim(channel_title);
  // "Desk / @desk" becomes "Desk"; a title without the handle part stays whole.
  if (const std::size_t at = title.rfind(" / @"); at != npos) title = text::trim(title.substr(0, at));
  page.title = std::string(title);
  return page;
}

bool is_refusal_page(const XFeedPage& page) {
  return page.items.size() == 1 &&
         text::to_ascii_lower(page.items[0].title).find("not yet whitelist") != std::string::npos;
}

std::optional<domain::XPost> parse_post(const XFeedItem& item, std::string_view handle, std::string_view category,
                                        std::string_view media_base) {
  if (text::trim(item.id).empty() || item.published_at.empty()) return std::nullopt;
  const std::string_view title = item.title;
  const std::string_view description = item.description;
  domain::XPost post;
  std::size_t colon = npos;
  // The colon is sought after the seven-character prefix: "RT by @desk: Oil jumps" gives the text
  // "Oil jumps". Without a colon the title is not taken as a retweet and stays whole as the text.
  if (title.size() >= 7 && title.starts_with("RT by @") && (colon = title.find(':', 7)) != npos) {
    post.kind = domain::XPostKind::Retweet;
    post.text = std::string(text::trim(title.substr(colon + 1)));
  } else if (title.size() >= 6 && title.starts_with("R to @") && (colon = title.find(':', 6)) != npos) {
    post.kind = domain::XPostKind::Reply;
    // Characters 6 up to the colon are the handle: "R to @desk: Agreed" answers "desk" with
    // "Agreed".
    post.reply_to = std::string(text::trim(title.substr(6, colon - 6)));
    post.text = std::string(text::trim(title.substr(colon + 1)));
  } else {
    post.text = std::string(text::trim(title));
    // A retweet or reply keeps its kind even when it holds a quotation, though the quoted post is
    // still read below.
    post.kind = description.find("<blockquote>") != npos ? domain::XPostKind::Quote : domain::XPostKind::Post;
  }
  post.has_video = description.find(">Video<") != npos;
  // A video alone is enough for a post, but pictures without text are not.
  if (post.text.empty() && !post.has_video) return std::nullopt;

  std::string_view main = description;
  std::optional<std::string_view> quoted;
  if (const std::size_t at = description.find("<blockquote>"); at != npos) {
    // Pictures are sought only before the quotation, so those of the quoted post are not credited
    // to this one.
    main = description.substr(0, at);
    const std::string_view after = description.substr(at + 12);
    quoted = after.substr(0, after.find("</blockquote>"));
  }
  post.id = item.id;
  post.handle = std::string(handle);
  // The handle stands in for a missing creator, and the post's address is built from whichever was
  // chosen.
  post.author = item.creator.empty() ? std::string(handle) : item.creator;
  post.category = std::string(category);
  post.published_at = item.published_at;
  post.url = domain::web_address_or_empty(std::string(X_WEB_ORIGIN) + "/" + post.author + "/status/" + post.id);
  // Impact and symbols are read from the text without its "RT by" or "R to" prefix.
  post.impact = news::tag::headline_impact(post.text);
  post.symbols = symbols_of(post.text);
  post.images = images_of(main, media_base);
  if (quoted) post.quoted = quoted_of(*quoted);
  return post;
}

}  // namespace kova::provider::x
