// The "vuv-html" and "vuv-widget" scheme handlers.
#include "quant/quant_schemes.hpp"

#include "kova/python/runtime.hpp"
#include "quant/html_park.hpp"

namespace kova::app {

namespace {

// Answers the two custom schemes by cutting a request URI down to its path and turning that path
// into a complete response. On the html side the path is a key into the park, and the page found
// there is wrapped before it goes out. On the widget side paths under /ext/ name extension files
// of the Python runtime, and other paths get the frame page. Successful answers go through found,
// which adds the policy and no-store headers, and failed lookups return vuv_protocol_response. The
// park, the data root and the widget script belong to the caller.
ProtocolResponse found(std::string content_type, std::string body) {
  ProtocolResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", std::move(content_type)},
               {"Content-Security-Policy", widget_content_security_policy()},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

constexpr std::string_view page_font = "12px/1.45 'Oxygen Mono', monospace";

// Measures the lowest bottom edge of the body's children, because the page style sets the body to
// 100% height and its own height would just follow the frame. The scroll offset is added since the
// rectangles are relative to the viewport. A height is posted when it moves by more than 2 pixels:
// after 300, 302 is ignored and 303 is sent, so small layout shifts do not keep resizing the
// frame.
constexpr std::string_view height_script =
    "(function(){var last=0;function measure(){var b=document.body;if(!b)return;var h=0;"
    "for(var i=0;i<b.children.length;i++){var r=b.children[i].getBoundingClientRect();if(r.bottom>h)h=r.bottom;}"
    "h=Math.ceil(h+(window.scrollY||0));if(h>0&&Math.abs(h-last)>2){last=h;"
    "window.parent.postMessage({kovaHeight:h},'*');}}"
    "setTimeout(measure,0);window.addEventListener('load',measure);"
    "if(window.ResizeObserver){new ResizeObserver(measure).observe(document.documentElement);}})();";

}  // namespace

std::string scheme_request_path(std::string_view uri) {
  auto scheme_end = uri.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? uri : uri.substr(scheme_end + 3);
  if (scheme_end != std::string_view::npos) {
    const auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  const auto end = rest.find_first_of("?#");
  if (end != std::string_view::npos) rest = rest.substr(0, end);
  if (rest.empty()) return "/";
  return std::string(rest);
}

// The style goes in front, so rules of the page itself win at equal specificity. Elements with an
// inline background get dark text, as the light default colour is meant for the dark page.
std::string parked_page_body(std::string_view html) {
  std::string out;
  out.reserve(html.size() + 1024);
  out += "<style>html,body{height:100%;margin:0;background:#111111;color:#e8e8e8;font:";
  out += page_font;
  out += ";}a{color:#e8e8e8;}table{border-collapse:collapse;}th,td{border:1px solid #000000;padding:1px 6px;}"
         "[style*=\"background\"]{color:#111111;}</style>";
  out += html;
  out += "<script>";
  out += height_script;
  out += "</script>";
  return out;
}

ProtocolResponse html_scheme_response(const HtmlPark& park, std::string_view uri) {
  const std::string path = scheme_request_path(uri);
  // The key is a view into path, which therefore has to live until the lookup is done. Leading
  // slashes are dropped, so "/abc" and "//abc" both look up "abc".
  std::string_view key = path;
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (key.empty()) return vuv_protocol_response();
  auto page = park.get(key);
  if (!page) return vuv_protocol_response();
  return found("text/html; charset=utf-8", parked_page_body(*page));
}

std::string widget_frame_page(std::string_view widget_script) {
  // Gives values to the --jp- custom properties that JupyterLab styles read, so that widget
  // controls take the colours and fonts of the dark page.
  static constexpr std::string_view stylesheet =
      ":root{--jp-layout-color0:#111111;--jp-layout-color1:#111111;--jp-layout-color2:#21211f;--jp-layout-color3:#282828;"
      "--jp-ui-font-color0:#e8e8e8;--jp-ui-font-color1:#e8e8e8;--jp-content-font-color0:#e8e8e8;--jp-content-font-color1:#e8e8e8;"
      "--jp-ui-font-color2:#a9a9a9;--jp-content-font-color2:#a9a9a9;--jp-ui-font-color3:#999999;--jp-content-font-color3:#999999;"
      "--jp-ui-inverse-font-color0:#111111;--jp-ui-inverse-font-color1:#111111;--jp-ui-inverse-font-color2:#21211f;"
      "--jp-ui-inverse-font-color3:#282828;--jp-border-color0:#000000;--jp-border-color1:#2f2f2e;--jp-border-color2:#2f2f2e;"
      "--jp-border-color3:#282828;--jp-border-width:1px;--jp-border-radius:2px;--jp-brand-color0:#0d54aa;--jp-brand-color1:#0d54aa;"
      "--jp-brand-color2:#8ab4c8;--jp-brand-color3:#8ab4c8;--jp-info-color0:#8ab4c8;--jp-info-color1:#8ab4c8;"
      "--jp-info-color2:#8ab4c8;--jp-info-color3:#8ab4c8;--jp-accent-color0:#3e8b66;--jp-accent-color1:#3e8b66;"
      "--jp-accent-color2:#3e8b66;--jp-accent-color3:#3e8b66;--jp-success-color0:#3e8b66;--jp-success-color1:#3e8b66;"
      "--jp-success-color2:#3e8b66;--jp-success-color3:#3e8b66;--jp-error-color0:#eb4d5c;--jp-error-color1:#eb4d5c;"
      "--jp-error-color2:#eb4d5c;--jp-error-color3:#eb4d5c;--jp-warn-color0:#d99a72;--jp-warn-color1:#d99a72;"
      "--jp-warn-color2:#d99a72;--jp-warn-color3:#d99a72;--jp-ui-font-family:'Oxygen Mono', monospace;"
      "--jp-content-font-family:'Oxygen Mono', monospace;--jp-code-font-family:'Oxygen Mono', monospace;"
      "--jp-ui-font-scale-factor:1.2;--jp-ui-font-size0:10px;--jp-ui-font-size1:12px;--jp-ui-font-size2:14px;"
      "--jp-ui-font-size3:16px;--jp-content-font-size:12px;--jp-code-font-size:12px;--jp-content-line-height:1.45;"
      "--jp-code-line-height:1.45;}"
      "html,body{height:100%;margin:0;background:#111111;color:#e8e8e8;font:12px/1.45 'Oxygen Mono', monospace;}"
      "#kova-widget{padding:2px 0;}";
  std::string out;
  out.reserve(widget_script.size() + stylesheet.size() + 64);
  out += "<style>";
  out += stylesheet;
  // The container stands before the script, so the element exists when the script runs during
  // parsing.
  out += "</style><body><div id=\"kova-widget\"></div><script>";
  out += widget_script;
  out += "</script>";
  return out;
}

std::optional<std::string> shipped_widget_script(const std::filesystem::path& resource_dir) {
  const auto file = resource_dir / "resources" / "widgets" / "dist" / "widget.js";
  std::error_code ec;
  // The error_code form reports a missing file through ec instead of throwing.
  const auto size = std::filesystem::file_size(file, ec);
  if (ec) return std::nullopt;
  std::string text(size, '\0');
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  const std::size_t got = std::fread(text.data(), 1, text.size(), f);
  std::fclose(f);
  // A short read gives up the whole text rather than serving a cut script. An empty file passes, 0
  // bytes read of 0, and yields an empty string, not nullopt.
  if (got != text.size()) return std::nullopt;
  return text;
}

ProtocolResponse widget_scheme_response(const std::filesystem::path* data_root,
                                        const std::optional<std::string>& widget_script, std::string_view uri) {
  const std::string path = scheme_request_path(uri);
  // Tested before the widget script, so extension files are served even when the build carries no
  // script. The five characters of "/ext/" are cut off below: "/ext/a/b.js" asks for "a/b.js".
  if (path.starts_with("/ext/")) {
    if (data_root == nullptr) return vuv_protocol_response();
    auto bytes = kova::python::runtime::lab_extension_file(kova::python::runtime::python_home(*data_root),
                                                     std::string_view(path).substr(5));
    if (!bytes) return vuv_protocol_response();
    return found("text/javascript; charset=utf-8", std::move(*bytes));
  }
  if (!widget_script) return vuv_protocol_response();
  return found("text/html; charset=utf-8", widget_frame_page(*widget_script));
}

}  // namespace kova::app
