// Text helpers for web content: tag stripping, escaping, entity decoding and an allow-list
// sanitiser for HTML shown in the webview. Each returns new text; only the sanitiser fails, when
// the HTML parser it rebuilds from cannot be opened.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kova::provider::html {

// Drops everything from "<" to the next ">" (and any stray ">"), then trims white space.
// References such as "&amp;" are left as they are.
std::string strip_tags(std::string_view text);

// Replaces " & ' < > with &quot; &amp; &#39; &lt; &gt;.
std::string escape_text(std::string_view text);

// Replaces the 26 known named references and numeric references (&#65; &#x41;) whose
// ";" lies within 11 bytes of the "&"; anything else is copied unchanged. Never rescans.
// A reference to a C0 control other than tab, line feed and carriage return gives U+FFFD.
std::string decode_entities(std::string_view text);

// Rebuilds the HTML from an allow-list of elements and attributes: script, style, frames,
// objects, forms and their content are removed, event attributes and style are dropped,
// links and images keep only http(s), mailto (links) and data:image (images) addresses or
// relative ones; other elements are unwrapped to their content. Text is escaped again. The error
// is "the HTML library could not be opened: <reason>".
std::expected<std::string, std::string> sanitize_html(std::string_view html);

struct SanitizeOptions {
  // A filing page of the SEC: element ids (its outline's anchors), the part separators'
  // data-kova-filing-part and inline styles that can load or run nothing are kept as well.
  bool filing_page = false;
};
std::expected<std::string, std::string> sanitize_html(std::string_view html, const SanitizeOptions& options);

// The page with its active content taken out of the text itself, every other byte as it was
// (frame, head, quotes, comments and formatting included): the script, iframe, object, embed,
// form, style, svg, math, frame, frameset and applet elements with their content; the link,
// base and meta tags; event-handler attributes ("on..."), inline styles that can load or run
// something, and link or source addresses of any scheme but http(s), mailto and (for src)
// data images. An element left open removes the rest of the page.
std::string remove_active_content(std::string_view html);

}  // namespace kova::provider::html
