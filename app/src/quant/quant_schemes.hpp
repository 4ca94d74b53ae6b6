// The two custom URI schemes of Python output: "vuv-html" serves parked kernel pages, and
// "vuv-widget" the widget frame page and the runtime's lab-extension files. Every answer
// carries the widget policy; troubles answer not found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/protocol_response.hpp"

namespace kova::app {

class HtmlPark;

// The path of a request URI: after the host, without query and fragment; "/" when empty.
std::string scheme_request_path(std::string_view uri);

// The parked page wrapper: page style, the page unchanged, the height script.
std::string parked_page_body(std::string_view html);
ProtocolResponse html_scheme_response(const HtmlPark& park, std::string_view uri);

// The widget frame page around the widget script.
std::string widget_frame_page(std::string_view widget_script);
// The widget script carried beside the executable; none when the build carries none.
std::optional<std::string> shipped_widget_script(const std::filesystem::path& resource_dir);
// data_root null: the set-up step has not chosen one yet (every extension file is not found).
ProtocolResponse widget_scheme_response(const std::filesystem::path* data_root,
                                        const std::optional<std::string>& widget_script, std::string_view uri);

}  // namespace kova::app
