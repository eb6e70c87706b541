// Dependency resolution: which packages an install of one package brings,
// in an order where every package comes after its dependencies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"
#include "lib/progress.hpp"
#include "ts/client.hpp"

namespace vorda {

struct ResolveContext {
    ProgressCallback progress;
    // Receives the step of a long rate-limit wait; none: `progress` does.
    ProgressCallback rate_limit_progress;
    CancelFlag cancel;
    const TsClient* client = nullptr;
    uint64_t looked_up = 0;  // raised by one before each lookup
};

struct Resolution {
    std::vector<ModRef> packages;       // dependencies first, the requested package last
    std::vector<std::string> installed; // dependencies the profile already has
    std::vector<std::string> missing;   // dependencies that cannot be used
};

Result<Resolution> resolve_dependencies(const ModRef& requested, const std::vector<ModRef>& installed,
                                        ResolveContext& ctx);
// The same for a package Thunderstore does not have (a mod from a zip), whose
// dependency texts are given: the plan holds only the packages they bring.
Result<Resolution> resolve_dependencies_of(const ModRef& requested, const std::vector<std::string>& dependencies,
                                           const std::vector<ModRef>& installed, ResolveContext& ctx);

}  // namespace vorda
