// The Profiles page's import of profile codes and files and its sharing of a
// profile as one, decided apart from the drawing: the form's state, what the
// preview shows, what an import's outcome says, and the hand-over of a code
// pasted on the Join page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "gui/shell/path_prompt.hpp"
#include "lib/error.hpp"
#include "profile_code/profile_code.hpp"
#include "profile_code/profile_import.hpp"

namespace vorda {

// A profile read for the preview: the file's content, and where it came from.
struct ProfileCodePreview {
    SharedProfile shared;
    std::string source;  // the code, or the file's path
};

struct ProfileCodeImportState {
    bool open = false;  // the form is shown
    std::string code;
    std::optional<std::filesystem::path> file;
    uint64_t request = 0;  // the preview asked for last
    bool loading = false;
    std::optional<ProfileCodePreview> preview;
    std::optional<std::string> error;
    std::string name;  // of the new profile; the file's name until edited
    PathPromptState file_prompt;
};

struct ProfileShareState {
    std::optional<std::string> confirm_profile;  // id of the profile the upload waits to be confirmed for
    std::optional<std::pair<std::string, std::string>> code;  // (profile name, code) shown with Copy
    std::vector<std::string> left_out;  // shown under the code: the local mods it does not carry, translated
};

// One translated line for each local mod an export left out, with the reason.
std::vector<std::string> local_mods_left_out_lines(const SharedProfile& shared);

// Whether a text (a pasted line, blanks around it allowed) is a profile code.
bool is_profile_code_text(std::string_view text);

// The form's fields changed: drops what was shown for the old ones and
// returns the request number of the new preview to ask for (none when
// there is nothing to read: an empty field, or not a code).
std::optional<uint64_t> begin_profile_code_preview(ProfileCodeImportState& state);
// A preview's answer: taken only when it answers the last request.
void apply_profile_code_preview(ProfileCodeImportState& state, uint64_t request, Result<ProfileCodePreview> answer);
// Forgets the form's content and closes it.
void reset_profile_code_import(ProfileCodeImportState& state);

struct PreviewRow {
    std::string text;  // "{key} {version}"
    bool disabled = false;
};
std::vector<PreviewRow> profile_code_preview_rows(const SharedProfile& shared);
// "{n} mods, {files} config files", translated.
std::string profile_code_preview_summary(const SharedProfile& shared);
// The name Import will use, or why it cannot: the rules of new names.
Result<std::string> profile_code_import_name(const ProfileCodeImportState& state);

// What an import did beyond the listed mods, one translated line each: the
// versions replaced by the newest, the mods not installed.
std::vector<std::string> profile_import_notes(const ProfileImportOutcome& outcome);

// A file name for a profile's export: its name with the characters a file
// name cannot hold replaced, and ".r2z".
std::string profile_export_file_name(const Profile& profile);
// The chosen path, with ".r2z" added when it has another ending and nothing
// is there by that name yet (a file the save dialog did not ask about is
// never replaced).
std::filesystem::path with_r2z_extension(std::filesystem::path path);

// The Join page hands a pasted profile code to the Profiles page's form.
void offer_profile_code(std::string code);
std::optional<std::string> take_offered_profile_code();
// A profile file the desktop opened vorda with goes to the same form.
void offer_profile_file(std::filesystem::path file);
std::optional<std::filesystem::path> take_offered_profile_file();

}  // namespace vorda
