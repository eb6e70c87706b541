// Dependency resolution: which packages an install of one package brings,
// in an order where every package comes after its dependencies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"
#include "lib/progress.hpp"
#include "ts/client.hpp"
#include "ts/records.hpp"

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

// Version records looked up ahead on a few threads, as the resolution does:
// every name asked for is looked up at once (within the lookups' bound and
// Thunderstore's rate limit), and taken back in whatever order the caller
// decides in, so that what it decides does not depend on which answer came
// first. Lookups still running when it goes stop with it.
class VersionLookups {
public:
    VersionLookups(const TsClient& client, CancelFlag cancel, ProgressCallback waits);
    ~VersionLookups();
    VersionLookups(const VersionLookups&) = delete;
    VersionLookups& operator=(const VersionLookups&) = delete;
    void ask(const ModRef& m);
    // The record of a name asked for, waiting for it; taken once.
    Result<std::optional<VersionMeta>> take(const ModRef& m);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

Result<Resolution> resolve_dependencies(const ModRef& requested, const std::vector<ModRef>& installed,
                                        ResolveContext& ctx);
// The same for a package Thunderstore does not have (a mod from a zip), whose
// dependency texts are given: the plan holds only the packages they bring.
Result<Resolution> resolve_dependencies_of(const ModRef& requested, const std::vector<std::string>& dependencies,
                                           const std::vector<ModRef>& installed, ResolveContext& ctx);

}  // namespace vorda
