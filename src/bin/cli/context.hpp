// What every vorda-cli command handler works with: the loaded configuration,
// the token store path and the cancel flag; the profile a command works on;
// path comparisons; and the one way the program changes config.json.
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

// Absolute, "." and ".." removed by text; no symbolic link resolved.
std::filesystem::path make_absolute_path(const std::filesystem::path& p);
// Canonical form when it resolves, else make_absolute_path; as text.
std::string canonical_or_absolute_path(const std::filesystem::path& p);
bool is_same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `inner` equals `outer` or lies below it, by path components.
bool path_is_within(const std::string& inner, const std::string& outer);

// Re-reads config.json, applies one change, saves, then replaces ctx.config.
using ConfigChange = std::function<CliStatus(AppConfig&)>;
CliStatus edit_config(CliContext& ctx, const ConfigChange& change);

// Runs `step` on a copy of the in-memory configuration (it adds or finds the
// new profile and returns its id), then stores that profile as the active one.
using NewProfileStep = std::function<CliResult<std::string>(AppConfig&)>;
CliResult<Profile> store_new_profile(CliContext& ctx, const NewProfileStep& step);

}  // namespace vorda
