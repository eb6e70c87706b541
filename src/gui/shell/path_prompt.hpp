// A button that asks the desktop's chooser for a folder or a file name, and
// falls back to a typed or pasted path when no chooser answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gui/shell/folder_chooser.hpp"

namespace vorda {

struct AppState;

struct PathPromptState {
    bool typing = false;  // no chooser answered: the path field is shown
    std::string text;
};

// The button and, while typing, the path field with "OK" and "Cancel".
// Returns the chosen or typed (absolute) path in the frame it is given.
std::optional<std::filesystem::path> path_prompt(AppState& s, std::string_view id, std::string_view button_label,
                                                 const ChooserRequest& request, PathPromptState& state);

// Asks the chooser at once (no button); nothing when cancelled or while the
// typed fallback is shown, which the caller keeps drawing with path_prompt_field.
std::optional<std::filesystem::path> ask_path(AppState& s, const ChooserRequest& request, PathPromptState& state);
std::optional<std::filesystem::path> path_prompt_field(std::string_view id, PathPromptState& state);

// A single-line text field over a std::string (hint shown while empty).
bool text_field(const char* label, std::string& text, float width, const char* hint = nullptr, int flags = 0);

}  // namespace vorda
