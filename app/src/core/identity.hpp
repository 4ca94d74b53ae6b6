// The application's identity: its name, version, identifier and package name.
#pragma once

#include <string_view>

namespace kova::app {

inline constexpr std::string_view kProductName = "Kova Zirurur";
inline constexpr std::string_view kProductVersion = "0.4.82";
inline constexpr std::string_view kProductIdentifier = "com.kova.zirurur";
inline constexpr std::string_view kPackageName = "kova-desktop";

}  // namespace kova::app
