// One read of a fetched page: the consent form of a consent page, else the reader view.
#include "page_read.hpp"

#include <string>
#include <vector>

#include "charset.hpp"
#include "kova/domain/web_address.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "page_reader.hpp"

namespace kova::provider::news {

namespace {

bool agrees(std::string_view words) {
  const std::string lower = text::to_ascii_lower(words);
  return lower.find("agree") != std::string::npos || lower.find("accept") != std::string::npos;
}

void keep_field(ConsentForm& form, std::string_view name, std::string_view value) {
  if (form.fields.size() == kConsentFieldsKept) return;
  form.fields.emplace_back(kept_text(name, kConsentNameBytesKept), kept_text(value, kConsentValueBytesKept));
}

void form_fields(const GumboNode* form_element, ConsentForm& form) {
  using page::attr;
  bool button_found = false;
  page::for_each_element(form_element, [&](const GumboNode* n) {
    const GumboTag t = n->v.element.tag;
    if (t == GUMBO_TAG_INPUT) {
      const std::string type = text::to_ascii_lower(attr(n, "type"));
      const std::string_view name = attr(n, "name");
      if (type == "hidden" && !name.empty()) keep_field(form, name, attr(n, "value"));
      if (type == "submit" && !button_found && agrees(std::string(attr(n, "value")) + " " + std::string(name))) {
        button_found = true;
        if (!name.empty()) keep_field(form, name, attr(n, "value"));
      }
    } else if (t == GUMBO_TAG_BUTTON && !button_found) {
      std::string label;
      page::append_text(n, label, false);
      if (agrees(label + " " + std::string(attr(n, "value")) + " " + std::string(attr(n, "name")))) {
        button_found = true;
        if (!attr(n, "name").empty()) keep_field(form, attr(n, "name"), attr(n, "value"));
      }
    }
    return true;
  });
  form.agrees = button_found;
}

// The consent form of a page: on a consent host the first form with an agree/accept button,
// elsewhere the first form whose action holds "consent".
std::optional<ConsentForm> consent_form(const GumboNode* root, std::string_view page_url, bool consent_host,
                                       const page::StopWhen& stop) {
  std::vector<const GumboNode*> forms;
  page::StopCheck check(stop);
  page::for_each_element(root, [&](const GumboNode* n) {
    if (check.reached()) return false;
    if (n->v.element.tag == GUMBO_TAG_FORM) forms.push_back(n);
    return true;
  });
  if (check.reached()) return std::nullopt;
  for (const GumboNode* f : forms) {
    const std::string action(page::attr(f, "action"));
    const bool consent_action = text::to_ascii_lower(action).find("consent") != std::string::npos;
    if (!consent_host && !consent_action) continue;
    ConsentForm form;
    form_fields(f, form);
    if (!form.agrees && !consent_action) continue;
    form.action = kept_text(parse::resolve_url(page_url, action.empty() ? std::string(page_url) : action),
                            std::string::npos);
    // Only a form kova can post is answered: to a web address it keeps.
    if (form.action.size() > kConsentActionBytesKept || !domain::is_web_address(form.action)) continue;
    form.post = text::to_ascii_lower(page::attr(f, "method")) != "get";
    return form;
  }
  return std::nullopt;
}

// The tree and its consent form; no tree when the read ended there (no form, or the clock ran
// out during the walks).
struct Parsed {
  std::optional<page::Tree> tree;
  std::optional<ConsentForm> consent;
};

Parsed parse_page(const PageToRead& to_read, const page::StopWhen& stop) {
  // The page's characters, in its own encoding; none when they cannot be read.
  std::string decoded;
  const auto text = detail::page_text(to_read.body, to_read.charset, decoded);
  if (!text) return {};
  Parsed p{page::Tree::parse(*text, stop), std::nullopt};
  if (!p.tree || !to_read.consent_wanted) return p;
  p.consent = consent_form(p.tree->root(), to_read.page_url, to_read.consent_host, stop);
  if (p.consent || stop.reached()) p.tree.reset();
  return p;
}

// Why a page in the replacement encoding gives no text: no bytes read as any character in it, so
// its reader would find no article and blame a paywall.
std::string unreadable_encoding(const PageToRead& to_read) {
  const auto label = detail::unreadable_label(to_read.body, to_read.charset);
  return label ? "that page is written in " + *label + ", an encoding that cannot be read" : std::string();
}

}  // namespace

PageRead read_page_now(const PageToRead& to_read, const page::StopWhen& stop) {
  if (std::string unreadable = unreadable_encoding(to_read); !unreadable.empty()) return {.undecoded = std::move(unreadable)};
  Parsed p = parse_page(to_read, stop);
  if (p.consent) return {.consent = std::move(p.consent)};
  if (!p.tree) return {};
  // Neither a form nor a view when the clock ran out during the walks.
  return {.view = article::extract_article(p.tree->root(), to_read.url, to_read.page_url, stop)};
}

PageData read_page_data(const PageToRead& to_read, const page::StopWhen& stop) {
  if (std::string unreadable = unreadable_encoding(to_read); !unreadable.empty()) return {.undecoded = std::move(unreadable)};
  Parsed p = parse_page(to_read, stop);
  if (p.consent) return {.consent = std::move(p.consent)};
  if (!p.tree) return {};
  return {.view = article::extract_article_data(p.tree->root(), to_read.url, to_read.page_url, stop)};
}

}  // namespace kova::provider::news
