/*
 * Holds the logic of importing and exporting profile codes and files, apart from the drawing. An
 * import starts with begin_profile_code_preview, which hands out a request number;
 * apply_profile_code_preview takes the answer with that number, and profile_code_import_name then
 * needs the resulting preview. The number ties an answer to the input it was asked for.
 * Separately, two mutex-guarded slots pass an offered code or file to whoever takes it next.
 */
#include "gui/profiles/profile_code_logic.hpp"

#include <mutex>

#include <fmt/format.h>

#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

bool is_profile_code_text(std::string_view text) { return parse_profile_code(text).has_value(); }

std::optional<uint64_t> begin_profile_code_preview(ProfileCodeImportState& state) {
    // Counted up even when no preview starts, so that an answer still on its way for the earlier
    // input no longer matches.
    ++state.request;
    state.preview.reset();
    state.error.reset();
    state.loading = false;
    // A chosen file takes precedence: the code text is then not looked at.
    if (!state.file) {
        std::string_view code = trim_unicode(state.code);
        // An empty field is no mistake, so there is neither a request nor an error text.
        if (code.empty()) return std::nullopt;
        if (!is_profile_code_text(code)) {
            state.error = tr_owned(kNotAProfileCode);
            return std::nullopt;
        }
    }
    state.loading = true;
    return state.request;
}

void apply_profile_code_preview(ProfileCodeImportState& state, uint64_t request, Result<ProfileCodePreview> answer) {
    // A late answer must change nothing, not even loading, which may now belong to a newer
    // request.
    if (request != state.request) return;
    state.loading = false;
    if (!answer.ok()) {
        std::string text;
        // Joins the error and its causes from the outside in, as "A: B". Each message is
        // translated separately, since the joined text would have no translation.
        for (const Error* e = &answer.error(); e; e = e->cause()) {
            if (!text.empty()) text += ": ";
            text += tr(e->message());
        }
        state.error = std::move(text);
        state.preview.reset();
        return;
    }
    state.error.reset();
    state.preview = std::move(answer).value();
    // Read from state.preview because answer has been moved from. This replaces a name typed
    // before the answer came.
    state.name = state.preview->shared.name;
}

void reset_profile_code_import(ProfileCodeImportState& state) {
    // The number must outlive the reset. With request 3 still running, the state goes on at 4 and
    // the answer to 3 is dropped; starting again from the default could let an old answer match.
    uint64_t request = state.request + 1;
    state = ProfileCodeImportState{};
    state.request = request;
}

std::vector<PreviewRow> profile_code_preview_rows(const SharedProfile& shared) {
    std::vector<PreviewRow> rows;
    rows.reserve(shared.mods.size());
    // The second value is true for a mod that is switched off.
    for (const ModRef& m : shared.mods) rows.push_back({fmt::format("{} {}", m.key(), m.version), !m.enabled});
    return rows;
}

std::string profile_code_preview_summary(const SharedProfile& shared) {
    // Counts shared.mods alone; the local mods left out are reported by local_mods_left_out_lines.
    return fill_placeholder(fill_placeholder(tr("{n} mods, {files} config files"), "{n}", std::to_string(shared.mods.size())),
                            "{files}", std::to_string(shared.config_files.size()));
}

Result<std::string> profile_code_import_name(const ProfileCodeImportState& state) {
    if (!state.preview) return Error("Nothing to import yet");
    return imported_profile_name(state.preview->shared, state.name);
}

std::vector<std::string> profile_import_notes(const ProfileImportOutcome& outcome) {
    std::vector<std::string> lines;
    // Replaced versions come first, then the mods not installed, each in the outcome's order. With
    // neither, the result is empty.
    for (const ReplacedVersion& r : outcome.replaced)
        lines.push_back(fill_placeholder(
            fill_placeholder(fill_placeholder(tr("{mod}: version {listed} is no longer on Thunderstore; installed {new} instead"),
                                              "{mod}", r.key),
                             "{listed}", r.listed),
            "{new}", r.installed));
    for (const NotInstalledMod& n : outcome.not_installed)
        lines.push_back(fmt::format("{}: {} ({})", tr("Not installed"), n.mod, tr(n.reason)));
    return lines;
}

std::vector<std::string> local_mods_left_out_lines(const SharedProfile& shared) {
    std::vector<std::string> out;
    for (const ModRef& m : shared.local_mods) out.push_back(fill_placeholder(tr(kLocalModLeftOut), "{mod}", m.full_name()));
    return out;
}

std::string profile_export_file_name(const Profile& profile) {
    std::string name;
    for (char c : profile.name) {
        // Without the cast, bytes from 0x80 up could be negative where char is signed, fall below
        // 0x20 and turn into "_", breaking UTF-8 names. As it is, "a/b:c" becomes "a_b_c" and
        // other letters stay.
        unsigned char u = static_cast<unsigned char>(c);
        name.push_back(c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
                               c == '|' || u < 0x20
                           ? '_'
                           : c);
    }
    std::string_view t = trim_unicode(name);
    // A name with nothing usable left falls back to "profile".
    std::string base = t.empty() || t == "." || t == ".." ? std::string("profile") : std::string(t);
    return base + ".r2z";
}

std::filesystem::path with_r2z_extension(std::filesystem::path path) {
    // The comparison ignores case, so "x.R2Z" is kept as it is.
    if (ascii_iequals(path.extension().native(), ".r2z")) return path;
    std::filesystem::path named = path;
    // Appends instead of replacing an extension: "a.b" becomes "a.b.r2z".
    named += ".r2z";
    // The dialog asked before replacing the chosen file, not this one.
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken. If the lookup
    // fails for another reason, the chosen path is kept as well.
    if (std::filesystem::symlink_status(named, ec).type() != std::filesystem::file_type::not_found) return path;
    return named;
}

namespace {
// Guards both slots below. Each holds one offer, and a newer one replaces an offer not yet taken.
std::mutex g_offer_mutex;
std::optional<std::string> g_offered;
std::optional<std::filesystem::path> g_offered_file;
}  // namespace

void offer_profile_file(std::filesystem::path file) {
    std::lock_guard<std::mutex> lock(g_offer_mutex);
    g_offered_file = std::move(file);
}

std::optional<std::filesystem::path> take_offered_profile_file() {
    std::lock_guard<std::mutex> lock(g_offer_mutex);
    std::optional<std::filesystem::path> out = std::move(g_offered_file);
    // A moved-from optional still counts as set, so without the reset the next call would return a
    // leftover path.
    g_offered_file.reset();
    return out;
}

void offer_profile_code(std::string code) {
    std::lock_guard<std::mutex> lock(g_offer_mutex);
    g_offered = std::move(code);
}

std::optional<std::string> take_offered_profile_code() {
    std::lock_guard<std::mutex> lock(g_offer_mutex);
    std::optional<std::string> out = std::move(g_offered);
    // Needed for the same reason as in take_offered_profile_file: each offer is handed out once.
    g_offered.reset();
    return out;
}

}  // namespace vorda
