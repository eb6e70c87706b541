#include "bin/cli/context.hpp"

#include <system_error>

#include <fmt/format.h>

#include "lib/error.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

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

CliStatus edit_config(CliContext& ctx, const ConfigChange& change) {
    fs::path file = config_file_path();
    AppConfig fresh;
    std::error_code ec;
    auto st = fs::status(file, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        fresh = ctx.config;
    } else {
        auto loaded = load_config(file, gale_profiles_dir());
        if (!loaded.ok()) return std::move(loaded.error().error);
        fresh = std::move(loaded).value();
    }
    if (ctx.config.load_problem) return plain_error(*ctx.config.load_problem);
    VORDA_TRY(change(fresh));
    VORDA_TRY(save_config(fresh));
    ctx.config = std::move(fresh);
    return {};
}

CliResult<Profile> store_new_profile(CliContext& ctx, const NewProfileStep& step) {
    AppConfig copy = ctx.config;
    VORDA_TRY_ASSIGN(std::string id, step(copy));
    const Profile* found = copy.find_profile(id);
    if (!found) return plain_error(std::string(tr("The created profile cannot be found")));
    Profile profile = *found;
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        std::erase_if(c.profiles, [&](const Profile& p) { return p.id == profile.id; });
        c.profiles.push_back(profile);
        c.active_profile = profile.id;
        return {};
    }));
    return profile;
}

}  // namespace vorda
