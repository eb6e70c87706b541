#include "bin/cli/context.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/config_edit.hpp"
#include "lib/unfinished_folder.hpp"
#include "lib/error.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "profiles/profiles.hpp"

namespace vorda {

namespace fs = std::filesystem;

CliResult<Profile> select_profile(const std::vector<Profile>& profiles, std::string_view selector) {
    for (const auto& p : profiles) {
        if (p.id == selector) return p;
    }
    auto ambiguous = [&](const std::vector<const Profile*>& matches) {
        std::string ids;
        for (const Profile* m : matches) {
            if (!ids.empty()) ids += ", ";
            ids += m->id;
        }
        std::string text = fill_placeholder(tr("Multiple profiles with this name: {sel} ({ids}) – give the id instead."),
                                            "{sel}", selector);
        return plain_error(fill_placeholder(text, "{ids}", ids));
    };
    std::vector<const Profile*> exact;
    for (const auto& p : profiles) {
        if (p.name == selector) exact.push_back(&p);
    }
    if (exact.size() == 1) return *exact.front();
    if (exact.size() > 1) return ambiguous(exact);
    std::string wanted = to_lower_unicode(selector);
    std::vector<const Profile*> folded;
    for (const auto& p : profiles) {
        if (to_lower_unicode(p.name) == wanted) folded.push_back(&p);
    }
    if (folded.size() == 1) return *folded.front();
    if (folded.size() > 1) return ambiguous(folded);
    return plain_error(fmt::format("{}: {} (vorda-cli profiles list)", tr("No such profile"), selector));
}

CliResult<Profile> selected_profile(const CliContext& ctx, const CliOptions& options) {
    if (auto sel = option_value(options, "profile")) return select_profile(ctx.config.profiles, *sel);
    if (ctx.config.active_profile) {
        if (const Profile* p = ctx.config.find_profile(*ctx.config.active_profile)) return *p;
    }
    return plain_error(std::string(tr("No profile selected (vorda-cli profiles list / select / join …)")));
}

namespace {

// A file found unusable at the edit is refused with the same text as one
// found so at the start: the problem alone.
CliError config_refusal(Error e) {
    if (auto problem = config_unusable_problem(e)) return plain_error(std::move(*problem));
    return CliError(std::move(e));
}

}  // namespace

CliStatus check_config_changeable(const CliContext& ctx) {
    if (ctx.config.load_problem) return plain_error(*ctx.config.load_problem);
    return {};
}

CliStatus edit_config(CliContext& ctx, const ConfigChange& change) {
    // The change's own refusal keeps its kind (usage, cancelled at a question).
    VORDA_TRY(check_config_changeable(ctx));
    std::optional<CliError> refused;
    ConfigEditOptions options;
    // A file gone or broken meanwhile gets the configuration this command
    // started from; a broken one's new name is said on standard error.
    options.whole_copy = &ctx.config;
    auto saved = edit_config_file(
        [&](AppConfig& c) -> Status {
            CliStatus st = change(c);
            if (st.ok()) return {};
            refused.emplace(std::move(st).error());
            return Error("refused");  // stands in for `refused`, which is returned below
        },
        options);
    if (refused) return std::move(*refused);
    if (!saved.ok()) return config_refusal(std::move(saved).error());
    ctx.config = std::move(saved).value();
    return {};
}

CliResult<Profile> store_new_profile(CliContext& ctx, const NewProfileStep& step) {
    // Nothing is made that the configuration could not then record.
    VORDA_TRY(check_config_changeable(ctx));
    if (Status saveable = check_config_saveable(); !saveable.ok()) return config_refusal(std::move(saveable).error());
    AppConfig copy = ctx.config;
    VORDA_TRY_ASSIGN(std::string id, step(copy));
    const Profile* found = copy.find_profile(id);
    if (!found) return plain_error(std::string(tr("The created profile cannot be found")));
    Profile profile = *found;
    CliStatus stored = edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        std::erase_if(c.profiles, [&](const Profile& p) { return p.id == profile.id; });
        c.profiles.push_back(profile);
        c.active_profile = profile.id;
        return {};
    });
    if (!stored.ok()) {
        // A folder made for the profile would be listed by nothing: take it back.
        if (profile.kind.is_managed() && path_is_below(profile.path, profiles_folder()))
            (void)remove_unfinished_folder(profile.path);
        return std::move(stored).error();
    }
    return profile;
}

}  // namespace vorda
