// State of the Mods page and of its configuration-file editor.
#pragma once

#include <optional>

#include "config/modref.hpp"

namespace vorda {

struct ConfigEditorState {};

struct ModsPageState {
    // A mod whose details the page opens once its list exists (crash banner).
    std::optional<ModRef> pending_open;
    // Set by results that changed the profile's mods: the page scans again.
    bool rescan = false;
};

}  // namespace vorda
