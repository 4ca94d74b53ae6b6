// The feed reader's text: character references decoded as HTML decodes them, and the words of
// an HTML fragment with a space wherever a line break or a block element stood.
#pragma once

#include <string>
#include <string_view>

namespace kova::provider::news::detail {

// Every named reference of the HTML table (the legacy names without ";" too) and numeric
// references (";" optional; 0x80 to 0x9F as windows-1252, zero, surrogates and values past
// U+10FFFF as U+FFFD). In an attribute value a legacy name followed by a letter, a digit or
// "=" stays as written. Anything else stays as written.
std::string decode_references(std::string_view text, bool attribute = false);

// The references XML itself defines: "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and numeric ones
// closed by ";" (a value XML does not allow as a character stays as written). Anything else,
// a bare "&" or an HTML name among them, stays as written: addresses are read this way, so that
// "?id=1&region=us" keeps its query as the feed wrote it.
std::string decode_xml_references(std::string_view text);

// The text of an HTML fragment as a browser lays it out on one line: tags, comments, scripts
// and styles dropped, references decoded, a space for each line break and block element, white
// space collapsed and trimmed. A "<" that starts no tag is text. Only the fragment up to its
// 1,025th "<" is read (what a headline or a summary shows comes long before), and of each tag
// its first 64 attributes. Empty when the memory runs out or the parser cannot be opened.
std::string html_text(std::string_view html) noexcept;

// The same text read without the HTML parser, for HTML that stopped it: tags, comments and
// declarations dropped where they stand (the attributes' quoted values read as part of their
// tag), the content of scripts, styles, noscripts and templates up to their end tag, references
// decoded in the text between, a space for each line break and block element, white space
// collapsed and trimmed. Empty when the memory runs out or the parser (whose tag names it
// reads) cannot be opened.
std::string html_text_without_parser(std::string_view html) noexcept;

}  // namespace kova::provider::news::detail
