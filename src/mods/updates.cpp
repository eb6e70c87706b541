// The update check: newest versions from Thunderstore on 8 workers, kept for
// a while in the version cache latest.json.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/localtime.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "ts/fetch.hpp"
#include "ts/records.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// An entry without a version is an answer too: the fetch succeeded but named none, and the mod is
// not asked about again while the entry is fresh.
struct CachedLatest {
    std::optional<std::string> latest;
    int64_t at = 0;
};

// The entries hold for one server only; run_update_check drops them when base is not the address
// it was given. The keys are those of ModRef::key, without a version.
struct VersionCache {
    std::string base;
    std::map<std::string, CachedLatest> entries;
};

// now - at, or none when it does not fit (a time read from a file may be anything).
std::optional<int64_t> age_of(int64_t now, int64_t at) {
    int64_t age = 0;
    if (__builtin_sub_overflow(now, at, &age)) return std::nullopt;
    return age;
}

// Both ends count: with now 1000 and limit 600, a time of 400 is within and 399 is not. A time in
// the future has a negative age and is not within, so a wrong clock cannot keep an entry fresh for
// long.
bool within(int64_t now, int64_t at, int64_t limit) {
    auto age = age_of(now, at);
    return age && *age >= 0 && *age <= limit;
}

// latest may be absent or null and then stays none; a value of the wrong type is an error.
Result<CachedLatest> read_cached_latest(const JsonValue& v) {
    CachedLatest c;
    std::vector<RecordField> f{
        {"latest", false,
         [&c](const JsonValue* x) -> Status {
             if (!x || x->is_null()) return {};
             auto s = json_as_string(*x);
             if (!s.ok()) return std::move(s).error();
             c.latest = std::move(s).value();
             return {};
         }},
        {"at", true, [&c](const JsonValue* x) -> Status {
             auto n = json_as_i64(*x);
             if (!n.ok()) return std::move(n).error();
             c.at = *n;
             return {};
         }}};
    VORDA_TRY(read_record(v, "CachedLatest", f));
    return c;
}

// One bad entry fails the whole text, and run_update_check then starts from an empty cache.
Result<VersionCache> parse_version_cache(std::string_view text) {
    return parse_whole_json<VersionCache>(text, [](const JsonValue& v) -> Result<VersionCache> {
        VersionCache vc;
        std::vector<RecordField> f{text_field("base", vc.base, false),
                                   {"entries", false, [&vc](const JsonValue* x) -> Status {
                                        if (!x) return {};
                                        if (!x->is_object()) return json_invalid_type(*x, "a map");
                                        for (const auto& [key, value] : x->members) {
                                            auto c = read_cached_latest(value);
                                            if (!c.ok()) return std::move(c).error();
                                            vc.entries[key] = std::move(c).value();
                                        }
                                        return {};
                                    }}};
        VORDA_TRY(read_record(v, "VersionCache", f));
        return vc;
    });
}

// The field names must stay the same as those read by parse_version_cache and read_cached_latest.
std::string write_version_cache(const VersionCache& vc) {
    JsonValue entries = JsonValue::make_object();
    for (const auto& [key, c] : vc.entries) {
        JsonObjectBuilder b;
        b.add_opt("latest", c.latest).add_i64("at", c.at);
        entries.members.emplace_back(key, std::move(b).build());
    }
    JsonObjectBuilder root;
    root.add("base", vc.base).add("entries", std::move(entries));
    return write_json(std::move(root).build(), true);
}

// Shared by all workers: results and errors each have their own mutex, and done is atomic. The
// caller reads them without a lock, which is right only after the pool has joined its threads.
// fetch and progress are borrowed and must be set, as the workers dereference both.
struct PoolContext {
    const LatestFetch* fetch = nullptr;
    std::mutex results_mu;
    std::vector<std::pair<std::string, std::optional<std::string>>> results;
    std::mutex errors_mu;
    std::vector<std::string> errors;
    std::atomic<uint64_t> done{0};
    const ProgressCallback* progress = nullptr;
    uint64_t total = 0;
};

Status run_update_check_pool(const std::vector<ModRef>& mods, size_t workers, const CancelFlag& cancel,
                             PoolContext& ctx) {
    std::atomic<size_t> next{0};
    std::mutex first_error_mu;
    std::optional<Error> first_error;
    auto worker = [&] {
        for (;;) {
            if (is_cancelled(cancel)) return;
            {
                std::lock_guard<std::mutex> lock(first_error_mu);
                if (first_error) return;
            }
            // Hands each index to one worker. With 3 mods and 8 workers, indexes 0 to 2 are worked
            // on and the other workers get 3 or more and leave.
            size_t i = next.fetch_add(1);
            if (i >= mods.size()) return;
            const ModRef& m = mods[i];
            auto r = (*ctx.fetch)(m.namespace_, m.name);
            if (r.ok()) {
                std::optional<std::string> answer;
                if (*r) answer = std::string(trim_unicode(**r));
                std::lock_guard<std::mutex> lock(ctx.results_mu);
                ctx.results.emplace_back(m.key(), std::move(answer));
            } else {
                std::lock_guard<std::mutex> lock(ctx.errors_mu);
                // A failed fetch is noted and the worker goes on with the next mod.
                ctx.errors.push_back(m.key() + ": " + r.error().full());
            }
            // fetch_add returns the count before the addition, hence the + 1. Failures count as
            // done too. Workers report at the same time, so counts can arrive out of order.
            uint64_t d = ctx.done.fetch_add(1) + 1;
            send_count(*ctx.progress, d, ctx.total);
            if (is_cancelled(cancel)) return;
        }
    };
    {
        std::vector<std::thread> threads;
        size_t count = workers == 0 ? 1 : workers;
        threads.reserve(count);
        for (size_t i = 0; i < count; ++i) threads.emplace_back(worker);
        // The workers use this function's locals by reference, so all must end before it returns.
        for (auto& t : threads) t.join();
    }
    if (first_error) return std::move(*first_error);
    // Answers that came in before the cancellation stay in ctx for the caller to save.
    if (is_cancelled(cancel)) return cancelled_error();
    return {};
}

}  // namespace

fs::path version_cache_path() { return cache_dir() / "ts" / "latest.json"; }

// Takes fresh answers from the cache, fetches the rest if fetch is given, saves, and compares
// versions. With a null fetch nothing is downloaded or written, and mods without a fresh answer
// are passed over.
Result<UpdateCheckResult> run_update_check(const std::vector<ModRef>& mods, const std::optional<fs::path>& cache_path,
                                           const std::string& base_url, int64_t now, const LatestFetch* fetch,
                                           const ProgressCallback& progress, const CancelFlag& cancel) {
    std::map<std::string, ModRef> candidates;
    for (const ModRef& m : mods)
        if (is_valid_ts_name(m)) candidates.emplace(m.key(), m);

    VersionCache cache;
    cache.base = base_url;
    if (cache_path) {
        auto text = read_file(*cache_path);
        if (text.ok()) {
            auto vc = parse_version_cache(*text);
            if (vc.ok() && vc->base == base_url) cache = std::move(vc).value();
        }
    }

    std::map<std::string, std::optional<std::string>> answers;
    std::vector<ModRef> to_fetch;
    for (const auto& [key, m] : candidates) {
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && within(now, it->second.at, kVersionCacheFresh)) answers[key] = it->second.latest;
        else to_fetch.push_back(m);
    }

    UpdateCheckResult result;
    if (fetch && !to_fetch.empty()) {
        send_step(progress, fmt::format("Checking updates: {} mods", to_fetch.size()));
        send_count(progress, 0, to_fetch.size());
        PoolContext ctx;
        ctx.fetch = fetch;
        ctx.progress = &progress;
        ctx.total = to_fetch.size();
        // The status is held back until the cache is saved, so a cancelled check keeps the answers
        // it already paid for.
        Status pool = run_update_check_pool(to_fetch, 8, cancel, ctx);
        for (auto& [key, answer] : ctx.results) {
            answers[key] = answer;
            cache.entries[key] = CachedLatest{answer, now};
        }
        if (cache_path && !ctx.results.empty()) {
            // Saving is also when old entries leave, those of mods no longer installed among them.
            // erase returns the next position, so the loop steps on only when it keeps an entry.
            for (auto it = cache.entries.begin(); it != cache.entries.end();) {
                if (!within(now, it->second.at, kVersionCacheKeep)) it = cache.entries.erase(it);
                else ++it;
            }
            Status w = write_atomic_through_link(*cache_path, write_version_cache(cache), false);
            if (!w.ok()) send_message(progress, "Cannot save the version cache: " + w.error().full());
        }
        if (!pool.ok()) return pool.take_error();
        for (const std::string& e : ctx.errors) send_message(progress, "Could not fetch the latest version – " + e);
        // Fails only when not a single fetch succeeded. With one answer or more the check goes on
        // and lists the failures in result.errors.
        if (ctx.results.empty() && !ctx.errors.empty())
            return Error(fmt::format("Could not reach Thunderstore ({} mods). First error: {}", ctx.errors.size(),
                                     ctx.errors.front()));
        result.errors = std::move(ctx.errors);
    }

    for (const auto& [key, m] : candidates) {
        auto it = answers.find(key);
        // No answer means the fetch failed or was not made; an empty one means no version was
        // named. Neither gives an update.
        if (it == answers.end() || !it->second) continue;
        if (is_newer_version(m.version, *it->second)) result.updates.push_back(ModUpdate{m, *it->second});
    }
    // Mods that compare equal here keep the key order of candidates. The errors are sorted because
    // the workers finish in no fixed order.
    std::stable_sort(result.updates.begin(), result.updates.end(),
                     [](const ModUpdate& a, const ModUpdate& b) { return folded_key_less(a.mod, b.mod); });
    std::sort(result.errors.begin(), result.errors.end());
    return result;
}

namespace {

int64_t unix_now() {
    int64_t s = local_now().unix_seconds;
    return s < 0 ? 0 : s;
}

}  // namespace

Result<UpdateCheckResult> check_updates(const TsClient& client, const std::vector<ModRef>& mods,
                                        const ProgressCallback& progress, const CancelFlag& cancel) {
    // Holds the client by reference, which is sound because run_update_check returns only after
    // its workers have ended.
    LatestFetch fetch = [&client](const std::string& ns, const std::string& name) {
        return fetch_latest_version(client, ns, name);
    };
    return run_update_check(mods, version_cache_path(), ts_base_url(), unix_now(), &fetch, progress, cancel);
}

// Passes no fetch, so it answers from the version cache alone and without network access; a
// failure gives an empty list.
std::vector<ModUpdate> check_updates_quiet(const std::vector<ModRef>& mods) {
    auto r = run_update_check(mods, version_cache_path(), ts_base_url(), unix_now(), nullptr, no_progress(),
                              make_cancel_flag());
    if (!r.ok()) return {};
    return std::move(r->updates);
}

}  // namespace vorda
