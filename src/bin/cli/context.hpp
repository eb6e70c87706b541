// What every vorda-cli command handler works with: the loaded configuration,
// the token store path and the cancel flag; the profile a command works on;
// and the one way the program changes config.json.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/cli/args.hpp"
#include "bin/cli/result.hpp"
#include "config/config.hpp"
#include "auth/credentials.hpp"
#include "lib/pathutil.hpp"
#include "lib/progress.hpp"

namespace vorda {

struct CliContext {
    AppConfig config;
    std::filesystem::path credentials_path;
    CancelFlag cancel = make_cancel_flag();

    TokenStore store() const { return TokenStore{credentials_path}; }
};

inline bool yes_flag(const CliOptions& options) { return has_flag(options, "yes"); }

CliResult<Profile> select_profile(const std::vector<Profile>& profiles, std::string_view selector);
CliResult<Profile> selected_profile(const CliContext& ctx, const CliOptions& options);

// The refusal of every change while config.json is left as the start found
// it (unreadable, or a newer version's): the load problem's own text, which
// the start has already named on standard error. A command that changes the
// file asks this before it looks anything up in the configuration, whose
// profiles are then not the file's.
CliStatus check_config_changeable(const CliContext& ctx);

// Re-reads config.json, applies one change, saves, then replaces ctx.config.
using ConfigChange = std::function<CliStatus(AppConfig&)>;
CliStatus edit_config(CliContext& ctx, const ConfigChange& change);

// Runs `step` on a copy of the in-memory configuration (it adds or finds the
// new profile and returns its id), then stores that profile as the active one.
using NewProfileStep = std::function<CliResult<std::string>(AppConfig&)>;
CliResult<Profile> store_new_profile(CliContext& ctx, const NewProfileStep& step);

}  // namespace vorda
