// The pages of the main window.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorda {

enum class Page : uint8_t {
    Update = 0,
    Mods = 1,
    ModBrowser = 2,
    Publish = 3,
    History = 4,
    Debug = 5,
    Profiles = 6,
    Settings = 7,
    Join = 8,
};

// Pages 0 to 5 show a profile; they need one to be selected.
inline bool page_needs_profile(Page p) { return static_cast<uint8_t>(p) <= 5; }

// The translated tab label.
std::string_view page_label(Page p);

}  // namespace vorda
