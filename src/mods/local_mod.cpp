/*
 * Checks a zip from disk as a mod and installs it into a profile. read_local_mod_zip walks the
 * archive, validates its manifest and refuses the zip if a file in it could not be placed.
 * plan_local_mod_install adds the conflict check and the dependencies; install_local_mod takes
 * that plan, installs the dependencies, then reads zip and profile again under the profile lock
 * before it installs the mod. A marker file placed with the mod later tells it from a Thunderstore
 * package, in scans and conflict checks alike.
 */
#include "mods/local_mod.hpp"

#include <map>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/game_running.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "scope/scope.hpp"
#include "ts/install.hpp"
#include "ts/mod_folders.hpp"
#include "ts/zip_read.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Applies to the decompressed manifest, in bytes: 1 MiB.
constexpr uint64_t kMaxLocalManifest = 1048576;
// The key the entries are mapped with before the manifest names the mod.
constexpr const char* kProbeKey = "probe-probe";

bool namespace_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The string is tried as the name in an otherwise plain ref, so the manifest's name and version
// are both held to the rule for names.
bool valid_part(std::string_view s) { return is_valid_ts_name(new_mod_ref("a", s, "1")); }

// A name that climbs out of the archive's root or starts at a drive or the
// file system's root: the installer would skip it, a local mod is refused.
bool leaves_root(std::string_view name) {
    if (name.empty()) return false;
    if (name.front() == '/' || name.front() == '\\') return true;
    size_t start = 0;
    bool first = true;
    // Running to i == size closes the last component too, so "a/.." is caught. Both kinds of slash
    // separate. A colon counts only in the first component: "C:/x" is refused here, "a/b:c" is
    // not.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string_view comp = name.substr(start, i - start);
        if (comp == "..") return true;
        if (first && comp.find(':') != std::string_view::npos) return true;
        first = false;
        start = i + 1;
    }
    return false;
}

std::string entry_name_text(const ZipEntryInfo& info) {
    return is_valid_utf8(info.raw_name) ? info.raw_name : cp437_to_utf8(info.raw_name);
}

// The upper 16 bits of the external attributes hold the Unix mode where one was recorded. 0xA1FF
// masked with 0xF000 gives 0xA000, a symbolic link; 0x81A4 gives 0x8000, a regular file.
bool is_link_entry(const ZipEntryInfo& info) {
    uint32_t upper = info.external_attributes >> 16;
    bool has_mode = info.opsys != 0 && (info.opsys == 3 || upper != 0);
    return has_mode && (upper & 0xF000) == 0xA000;
}

Result<std::string> read_entry(const ZipArchive& zip, uint64_t pos, const fs::path& zip_path) {
    VORDA_TRY_ASSIGN(ZipEntryReader reader, zip.open_entry(pos));
    std::string out;
    char buf[65536];
    for (;;) {
        auto got = reader.read(buf, sizeof buf);
        if (!got.ok()) return std::move(got).error().context(fmt::format("Corrupt zip: {}", path_display(zip_path)));
        if (*got == 0) break;
        // Measured on the bytes that really come out, not on the size the zip declares, and before
        // they are appended, so out never exceeds the limit.
        if (out.size() + *got > kMaxLocalManifest)
            return Error(fmt::format("The zip's manifest.json is too large: {}", path_display(zip_path)));
        out.append(buf, *got);
    }
    return out;
}

Error manifest_field_error(const fs::path& zip, std::string_view field) {
    return Error(fmt::format("The zip's manifest.json has no valid \"{}\": {}", field, path_display(zip)));
}

}  // namespace

// Turns free text into a namespace of at most 128 ASCII characters. A two-byte "ö" is a lead byte,
// which becomes '_', and a skipped byte: "Jö-K" gives "J__K". The dash must go too, since
// scan_installed_mods splits folder names at the first one.
std::string local_mod_namespace(std::string_view author) {
    std::string_view a = trim_unicode(author);
    std::string out;
    for (size_t i = 0; i < a.size() && out.size() < 128; ++i) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        if (c >= 0x80 && c < 0xC0) continue;  // the rest of a character already replaced
        out += namespace_char(c) ? static_cast<char>(c) : '_';
    }
    // Also true for an empty string, so a blank author falls back to kLocalNamespace like one made
    // only of underscores.
    if (out.find_first_not_of('_') == std::string::npos) return kLocalNamespace;
    return out;
}

// Two passes are needed: the final targets depend on the mod's key, which is only known once the
// manifest is found and read. The first pass therefore maps names under kProbeKey, the second
// under the real key.
Result<LocalModZip> read_local_mod_zip(const fs::path& zip_path, const fs::path& profile) {
    VORDA_TRY_ASSIGN(ZipArchive zip, open_package_zip(zip_path));

    struct Entry {
        uint64_t pos;
        std::string name;
    };
    std::vector<Entry> files;
    std::optional<uint64_t> manifest_pos;
    LocalModZip out;
    out.zip = zip_path;
    const std::string probe_manifest = fmt::format("BepInEx/plugins/{}/manifest.json", kProbeKey);
    const uint64_t count = zip.entry_count();
    for (uint64_t pos = 0; pos < count; ++pos) {
        auto info = zip.entry(pos);
        if (!info.ok()) return std::move(info).error().context(fmt::format("Corrupt zip: {}", path_display(zip_path)));
        std::string name = entry_name_text(*info);
        // Tested before folder entries are skipped, so a folder entry named "../" is refused too.
        if (leaves_root(name))
            return Error(fmt::format("The zip holds a path that would leave the profile folder: {}", name));
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
        if (is_link_entry(*info)) return Error(fmt::format("The zip holds a symbolic link: {}", name));
        // out.bytes never exceeds kMaxInstallBytes, so the subtraction cannot wrap, whereas adding
        // a huge declared size first could.
        if (info->size > kMaxInstallBytes - out.bytes)
            return Error(fmt::format("The zip decompresses to too much data: {}", path_display(zip_path)));
        out.bytes += info->size;
        // The installer keeps the last entry that lands on a target, so the
        // manifest read here is the one the installed mod will show.
        if (map_zip_target(name, kProbeKey) == probe_manifest) manifest_pos = pos;
        files.push_back({pos, std::move(name)});
    }
    if (!manifest_pos) return Error(fmt::format("The zip has no manifest.json: {}", path_display(zip_path)));

    VORDA_TRY_ASSIGN(std::string bytes, read_entry(zip, *manifest_pos, zip_path));
    std::string text = decode_outside_text(bytes, NotUtf8::Replace).text;
    auto doc = parse_json_document(text);
    if (!doc.ok())
        return std::move(doc).error().context(
            fmt::format("The zip's manifest.json cannot be read: {}", path_display(zip_path)));
    if (!doc->is_object())
        return Error(fmt::format("The zip's manifest.json is not a JSON object: {}", path_display(zip_path)));
    auto text_field = [&](const char* key) -> std::optional<std::string> {
        const JsonValue* v = doc->find(key);
        if (!v || !v->is_string()) return std::nullopt;
        return std::string(trim_unicode(v->string));
    };
    std::optional<std::string> name = text_field("name");
    if (!name || !valid_part(*name)) return manifest_field_error(zip_path, "name");
    std::optional<std::string> version = text_field("version_number");
    if (!version || !valid_part(*version)) return manifest_field_error(zip_path, "version_number");
    // The field may be absent, but if present it must be an array of strings; blank strings are
    // dropped.
    if (const JsonValue* d = doc->find("dependencies")) {
        if (!d->is_array()) return manifest_field_error(zip_path, "dependencies");
        for (const JsonValue& item : d->items) {
            if (!item.is_string()) return manifest_field_error(zip_path, "dependencies");
            std::string dep(trim_unicode(item.string));
            if (!dep.empty()) out.dependencies.push_back(std::move(dep));
        }
    }
    out.mod = new_mod_ref(local_mod_namespace(text_field("author").value_or("")), *name, *version);
    out.description = text_field("description").value_or("");
    const std::string key = out.mod.key();
    if (is_bepinex_pack_key(key))
        return Error("BepInExPack is installed from Thunderstore only; this zip cannot be installed as a local mod.");
    if (is_blocked_package(key))
        return Error(fmt::format("This package cannot be installed (mod manager): {}", key));

    // Every file must land inside the profile's managed area, as the
    // installer maps it: one it would skip is refused here with its reason.
    for (const Entry& e : files) {
        auto target = map_zip_target(e.name, key, profile);
        if (!target) {
            std::string refusal = fmt::format("The zip holds a path that cannot be placed in the profile: {}", e.name);
            // Mapping again without the profile tells why the first call gave nothing: if a target
            // appears now, check_manifest_path may name the reason; otherwise only the general
            // refusal is returned.
            auto probe = map_zip_target(e.name, key);
            Status why = probe ? check_manifest_path(*probe, profile) : Status();
            if (!why.ok()) return why.take_error().context(refusal);
            return Error(refusal);
        }
        ++out.files;
    }
    return out;
}

// Compares without regard to ASCII case. With a local Team-Foo installed, Team-Foo passes, so a
// local mod can be installed over itself, while Other-Foo is refused; a Thunderstore Team-Foo
// refuses both.
Status check_local_mod_conflict(const std::vector<InstalledMod>& installed, const ModRef& mod) {
    for (const InstalledMod& m : installed) {
        if (m.local && ascii_iequals(m.mod.key(), mod.key())) continue;
        // Another namespace with the same name is the same mod built elsewhere
        // more often than not: BepInEx would load it twice.
        if (!ascii_iequals(m.mod.name, mod.name)) continue;
        if (m.local)
            return Error(fmt::format("A local mod of this name is installed already: {}. Remove it first.", m.mod.key()));
        return Error(fmt::format("This mod is installed from Thunderstore already: {}. Remove it first.", m.mod.key()));
    }
    return {};
}

// The marker is looked for under its .old name too, the ending a disabled mod's manifest has.
bool is_local_mod_folder(const fs::path& folder) {
    std::error_code ec;
    return fs::is_regular_file(folder / kLocalModMarker, ec) ||
           fs::is_regular_file(folder / (std::string(kLocalModMarker) + ".old"), ec);
}

bool is_local_mod(const fs::path& profile, std::string_view key) {
    // The key must name one folder below plugins: an empty key would test plugins itself and ".."
    // would test BepInEx.
    if (key.empty() || key.find('/') != std::string_view::npos || key == "." || key == "..") return false;
    return is_local_mod_folder(profile / "BepInEx" / "plugins" / std::string(key));
}

namespace {

// Called when planning and again when installing, because the game may start or the folder may
// vanish in between.
Status refuse_unwritable(const Profile& profile) {
    if (!profile_takes_installs(profile)) return Error(kInstallRefusedMessage);
    if (is_game_running()) return Error(kGameRunningMessage);
    std::error_code ec;
    if (!fs::is_directory(profile.path, ec))
        return Error(fmt::format("Profile folder does not exist: {}", path_display(profile.path)));
    return {};
}

// Only the zip's file name is stored, not its folder. If the JSON cannot be written the marker
// holds "{}", which is enough because is_local_mod_folder tests only that the file exists.
std::string marker_text(const LocalModZip& zip) {
    JsonValue doc = JsonValue::make_object();
    doc.set("file", JsonValue::make_string(lossy_utf8_text(zip.zip.filename().native())));
    auto text = write_json_text(doc);
    return (text.ok() ? text.value() : std::string("{}")) + "\n";
}

}  // namespace

Result<LocalModPlan> plan_local_mod_install(const Profile& profile, const fs::path& zip, ResolveContext& ctx) {
    VORDA_TRY(refuse_unwritable(profile));
    LocalModPlan plan;
    VORDA_TRY_ASSIGN(plan.zip, read_local_mod_zip(zip, profile.path));
    VORDA_TRY_ASSIGN(std::vector<InstalledMod> installed, scan_installed_mods(profile.path));
    VORDA_TRY(check_local_mod_conflict(installed, plan.zip.mod));
    std::vector<ModRef> refs;
    // The resolver gets the recorded pack version instead of "?" where the profile has a usable
    // one.
    for (const InstalledMod& m : installed) refs.push_back(fill_bepinex_version(m.mod, profile));
    VORDA_TRY_ASSIGN(plan.dependencies, resolve_dependencies_of(plan.zip.mod, plan.zip.dependencies, refs, ctx));
    return plan;
}

BatchInstallResult install_local_mod(const TsClient& client, const Profile& profile, const LocalModPlan& plan,
                                     const ProgressCallback& progress, const CancelFlag& cancel) {
    BatchInstallResult result;
    // A lambda lets a failed step return early while result keeps the outcomes gathered until
    // then; the error is put beside them afterwards.
    auto run = [&]() -> Status {
        VORDA_TRY(refuse_unwritable(profile));
        const ModRef& mod = plan.zip.mod;
        // Dependencies go in first: if they fail or the user cancels by then, the local mod is not
        // installed, but their outcomes are still reported.
        if (!plan.dependencies.packages.empty()) {
            BatchInstallResult deps =
                install_with_dependencies(client, profile, plan.dependencies.packages, progress, cancel);
            result.outcomes = std::move(deps.outcomes);
            if (deps.error) return std::move(*deps.error);
        }
        if (is_cancelled(cancel)) return cancelled_error();
        // The lock is held until the lambda returns, so it covers the checks below as well as the
        // install. The game is asked about again because installing the dependencies may have
        // taken a while.
        VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(profile.path));
        if (is_game_running()) return Error(kGameRunningMessage);
        // The zip and the profile are read again: either may have changed since the plan.
        VORDA_TRY_ASSIGN(LocalModZip zip, read_local_mod_zip(plan.zip.zip, profile.path));
        // The key has no version, so a zip rebuilt with another version of the same mod is
        // accepted and installed as that version.
        if (zip.mod.key() != mod.key())
            return Error(fmt::format("The zip changed since it was read: {}", path_display(plan.zip.zip)));
        VORDA_TRY_ASSIGN(std::vector<InstalledMod> installed, scan_installed_mods(profile.path));
        VORDA_TRY(check_local_mod_conflict(installed, zip.mod));
        send_step(progress, fmt::format("Installing from file: {}", zip.mod.full_name()));
        std::vector<GeneratedFile> mark{
            {fmt::format("BepInEx/plugins/{}/{}", zip.mod.key(), kLocalModMarker), marker_text(zip)}};
        auto outcome = install_package_zip(profile.path, zip.zip, zip.mod, mark);
        if (!outcome.ok())
            return context_install_failed(outcome.take_error(), zip.mod.namespace_, zip.mod.name, zip.mod.version);
        log_line(fmt::format("Local mod installed: {} from {} in profile \"{}\"", zip.mod.full_name(),
                             path_display(zip.zip), profile.name));
        send_message(progress, fmt::format("Installed: {} ({} files)", zip.mod.full_name(), outcome->files));
        result.outcomes.push_back(std::move(outcome).value());
        return {};
    };
    Status s = run();
    if (!s.ok()) result.error = s.take_error();
    return result;
}

// Follows the install order: dependencies first, the local mod last.
std::vector<ModRef> planned_packages(const LocalModPlan& plan) {
    std::vector<ModRef> out = plan.dependencies.packages;
    out.push_back(plan.zip.mod);
    return out;
}

// Leaves out local mods and those whose ref fails is_valid_ts_name.
std::vector<ModRef> thunderstore_mods(const std::vector<InstalledMod>& mods) {
    std::vector<ModRef> out;
    for (const InstalledMod& m : mods)
        if (is_thunderstore_package(m)) out.push_back(m.mod);
    return out;
}

}  // namespace vorda
