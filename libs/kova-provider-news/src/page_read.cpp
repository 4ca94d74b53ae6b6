// One read of a fetched page: the consent form of a consent page, else the reader view.
#include "page_read.hpp"

#include <string>
#include <vector>

#include "kova/provider/news/parse.hpp"
#include "kova/text/ascii.hpp"
#include "page_reader.hpp"

namespace kova::provider::news {

namespace {

bool agrees(std::string_view words) {
  const std::string lower = text::to_ascii_lower(words);
  return lower.find("agree") != std::string::npos || lower.find("accept") != std::string::npos;
}

void form_fields(const GumboNode* form_element, ConsentForm& form) {
  using page::attr;
  bool button_found = false;
  page::for_each_element(form_element, [&](const GumboNode* n) {
    const GumboTag t = n->v.element.tag;
    if (t == GUMBO_TAG_INPUT) {
      const std::string type = text::to_ascii_lower(attr(n, "type"));
      const std::string_view name = attr(n, "name");
      if (type == "hidden" && !name.empty()) form.fields.emplace_back(name, attr(n, "value"));
      if (type == "submit" && !button_found && agrees(std::string(attr(n, "value")) + " " + std::string(name))) {
        button_found = true;
        if (!name.empty()) form.fields.emplace_back(name, attr(n, "value"));
      }
    } else if (t == GUMBO_TAG_BUTTON && !button_found) {
      std::string label;
      page::append_text(n, label, false);
      if (agrees(label + " " + std::string(attr(n, "value")) + " " + std::string(attr(n, "name")))) {
        button_found = true;
        if (!attr(n, "name").empty()) form.fields.emplace_back(attr(n, "name"), attr(n, "value"));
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
    form.action = parse::resolve_url(page_url, action.empty() ? std::string(page_url) : action);
    form.post = text::to_ascii_lower(page::attr(f, "method")) != "get";
    return form;
  }
  return std::nullopt;
}

}  // namespace

PageRead read_page_now(const PageToRead& to_read, const page::StopWhen& stop) {
  const auto tree = page::Tree::parse(to_read.body, stop);
  if (!tree) return {};
  if (to_read.consent_wanted) {
    auto form = consent_form(tree->root(), to_read.page_url, to_read.consent_host, stop);
    if (form) return {.consent = std::move(form)};
    if (stop.reached()) return {};
  }
  // Neither a form nor a view when the clock ran out during the walks.
  return {.view = article::extract_article(tree->root(), to_read.url, to_read.page_url, stop)};
}

}  // namespace kova::provider::news
