// A drawn corpus of markup that is hard on an HTML parser: fragments of tree-construction inputs
// (tags, comments, text, CDATA, character references), svg and math elements named like table
// sections and cells and the other modes' elements beside their integration points, misnested formatting,
// tables, templates and forms, and in 45 % of the documents a run of 520 to 1,500 openers. Each
// document is drawn from its own index with a fixed seed: the same index is the same document
// on every machine and in every run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kova::app::news_corpus {

// The three smallest documents known to have ended the application while being read.
inline constexpr std::string_view kSmallest[] = {
    "<table><td><math><select><mtext><table><table><math><template><table>",
    "<table><math><annotation-xml encoding=\"text/html\"><![CDATA[x]]>FOO&#x008B;ZOOhow",
    "<math><tfoot><annotation-xml encoding=\"text/html\"><table></table><td><svg><html><foreignObject><table></table>"
    "</body>",
};

struct Drawn {
  std::string html;
  std::size_t opener_run = 0;  // the length of its run of openers; 0 without one
};

Drawn draw(std::uint64_t index);
inline std::string document(std::uint64_t index) { return draw(index).html; }

// The markup as the text of an XML element, escaped once (as a feed carries HTML in a title or
// a description). Control characters XML cannot carry become the reference to U+FFFD, which the
// HTML reader then reads.
std::string xml_escaped(std::string_view html);

}  // namespace kova::app::news_corpus
