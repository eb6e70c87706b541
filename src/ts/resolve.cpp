#include "ts/resolve.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "ts/fetch.hpp"
#include "ts/mod_folders.hpp"

namespace vorda {

namespace {

std::string lower_key(const ModRef& m) { return ascii_lower(m.key()); }

std::string installed_text(const ModRef& m) {
    return m.version == "?" ? m.key() : m.full_name();
}

// "{namespace}-{name}-{version}": version after the last "-", namespace
// before the first one, the name in between.
std::optional<ModRef> read_dependency_text(std::string_view t) {
    size_t last = t.rfind('-');
    if (last == std::string_view::npos) return std::nullopt;
    std::string_view head = t.substr(0, last);
    size_t first = head.find('-');
    if (first == std::string_view::npos) return std::nullopt;
    return new_mod_ref(head.substr(0, first), head.substr(first + 1), t.substr(last + 1));
}

struct Walk {
    std::map<std::string, ModRef> chosen;
    std::map<std::string, std::vector<std::string>> graph;
    std::set<std::string> visited;
    std::vector<ModRef> packages;

    void visit(const std::string& key) {
        if (!visited.insert(key).second) return;
        auto c = chosen.find(key);
        if (c == chosen.end()) return;
        auto g = graph.find(key);
        if (g != graph.end())
            for (const std::string& dep : g->second) visit(dep);
        packages.push_back(c->second);
    }
};

using MetaAnswer = Result<std::optional<VersionMeta>>;

// Looks version records up ahead of the walk on a few threads sharing the
// client's connections. The walk still takes the answers one by one in its
// own order, so what it decides and reports does not depend on which answer
// came first; a record asked for and never taken (the walk ended early) is
// simply dropped. Every name asked for ahead is one the walk will take, so a
// failed lookup fails the resolution in any case: a walk that waits for an
// answer held up by the rate limit ends at once with that failure instead.
//
// Thunderstore answers 429 when asked too fast. A lookup still refused after
// the request's own retries is asked again once the server's Retry-After has
// passed, and from then on fewer lookups run at a time: rate limiting alone
// does not end a resolution, only a server that keeps refusing for longer
// than kRateLimitPatience. A wait longer than a few seconds is reported as a
// step. When the resolution ends, the lookups still running and their waits
// stop with it.
class MetaPrefetch {
public:
    MetaPrefetch(const TsClient& client, CancelFlag cancel, ProgressCallback waits)
        : client_(client), cancel_(std::move(cancel)), waits_(std::move(waits)) {}
    MetaPrefetch(const MetaPrefetch&) = delete;
    MetaPrefetch& operator=(const MetaPrefetch&) = delete;
    ~MetaPrefetch() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stopping_ = true;
            pending_.clear();
        }
        stop_->store(true);
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    // Queues a lookup unless this full name was asked for already.
    void ask(const ModRef& m) {
        std::lock_guard<std::mutex> lock(mu_);
        if (!slots_.try_emplace(m.full_name()).second) return;
        pending_.push_back(m);
        if (workers_.size() < kMaxLookups && workers_.size() < pending_.size() + busy_) start_worker();
        wake_.notify_one();
    }

    // The answer for a name asked for before, waiting for it; taken once. The
    // cancel flag ends the wait, and so does a failed lookup while the rate
    // limit holds the lookups up.
    MetaAnswer take(const ModRef& m) {
        std::unique_lock<std::mutex> lock(mu_);
        auto it = slots_.find(m.full_name());
        if (it == slots_.end() || (workers_.empty() && !it->second)) {
            // Not asked for, or no thread could be started: look it up here.
            lock.unlock();
            return lookup(m);
        }
        for (;;) {
            if (it->second) {
                MetaAnswer out = std::move(*it->second);
                it->second.reset();
                return out;
            }
            if (failed_ && limited_lookups_ > 0) {
                auto failed = slots_.find(*failed_);
                if (failed != slots_.end() && failed->second) {
                    MetaAnswer out = std::move(*failed->second);
                    failed->second.reset();
                    return out;
                }
            }
            if (is_cancelled(cancel_)) return cancelled_error();
            // The cancel flag has no signal of its own: it is looked at now and then.
            done_.wait_for(lock, kCancelPoll);
        }
    }

private:
    static constexpr size_t kMaxLookups = 8;
    static constexpr std::chrono::seconds kDefaultRetryAfter{10};
    static constexpr std::chrono::seconds kMaxRetryAfter{120};
    static constexpr std::chrono::minutes kRateLimitPatience{10};
    // Waits longer than this are told as a step.
    static constexpr std::chrono::seconds kReportedWait{3};
    static constexpr std::chrono::milliseconds kCancelPoll{100};

    void start_worker() {
        try {
            workers_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // Fewer threads only means fewer lookups at once.
        }
    }

    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || (!pending_.empty() && busy_ < allowed_); });
            if (stopping_) return;
            ModRef m = std::move(pending_.front());
            pending_.pop_front();
            ++busy_;
            lock.unlock();
            // The flag is looked at before every request, as the walk does.
            MetaAnswer answer = stopped() ? MetaAnswer(cancelled_error()) : lookup(m);
            lock.lock();
            --busy_;
            if (!answer.ok() && !failed_) failed_ = m.full_name();
            slots_[m.full_name()].emplace(std::move(answer));
            done_.notify_all();
            wake_.notify_one();
        }
    }

    bool stopped() const { return is_cancelled(cancel_) || is_cancelled(stop_); }

    MetaAnswer lookup(const ModRef& m) {
        // Counted among the lookups the rate limit holds up from its first refusal on.
        struct Limited {
            MetaPrefetch& p;
            bool counted = false;
            ~Limited() {
                if (!counted) return;
                std::lock_guard<std::mutex> lock(p.mu_);
                --p.limited_lookups_;
            }
        } limited{*this};
        for (;;) {
            if (!wait_out_rate_limit()) return cancelled_error();
            TsRateLimit limit;
            MetaAnswer answer = fetch(m, limit);
            if (answer.ok() || !limit.limited) return answer;
            auto wait = std::min(limit.retry_after.value_or(kDefaultRetryAfter), kMaxRetryAfter);
            std::optional<std::chrono::seconds> told;
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (limited_for_ + wait > kRateLimitPatience) return answer;
                if (!limited.counted) {
                    limited.counted = true;
                    ++limited_lookups_;
                    done_.notify_all();
                }
                limited_for_ += wait;
                allowed_ = std::max<size_t>(1, allowed_ / 2);
                auto until = monotonic_now() + wait;
                // Lookups refused together push the resume time out once: one step
                // for them; none once a failure has decided the resolution.
                if (until > resume_at_ + std::chrono::seconds(1) && wait > kReportedWait && !failed_) told = wait;
                resume_at_ = std::max(resume_at_, until);
            }
            if (told && waits_)
                send_step(waits_, fill_placeholder(tr("Thunderstore asks to wait {n} s…"), "{n}",
                                                   std::to_string(told->count())));
        }
    }

    // Sleeps until the server's last Retry-After has passed; false when
    // cancelled or stopped meanwhile.
    bool wait_out_rate_limit() {
        for (;;) {
            MonotonicTime until;
            {
                std::lock_guard<std::mutex> lock(mu_);
                until = resume_at_;
            }
            auto now = monotonic_now();
            if (now >= until) return true;
            if (stopped()) return false;
            sleep_for(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(250)));
        }
    }

    MetaAnswer fetch(const ModRef& m, TsRateLimit& limit) {
        try {
            return fetch_version_meta(client_, m.namespace_, m.name, m.version, &limit, stop_);
        } catch (const std::exception& e) {
            return Error(fmt::format("Internal error: {}", e.what()));
        }
    }

    const TsClient& client_;
    CancelFlag cancel_;
    ProgressCallback waits_;
    // Set when the resolution ends: requests and waits still running stop.
    CancelFlag stop_ = make_cancel_flag();
    std::mutex mu_;
    std::condition_variable wake_, done_;
    std::deque<ModRef> pending_;
    std::map<std::string, std::optional<MetaAnswer>> slots_;
    std::optional<std::string> failed_;  // the first lookup that failed
    size_t limited_lookups_ = 0;         // lookups refused by the rate limit, not yet answered
    std::vector<std::thread> workers_;
    size_t busy_ = 0;
    size_t allowed_ = kMaxLookups;
    MonotonicTime resume_at_{};
    std::chrono::seconds limited_for_{0};
    bool stopping_ = false;
};

Result<Resolution> resolve_walk(const ModRef& requested_in, const std::vector<std::string>* known_dependencies,
                                const std::vector<ModRef>& installed_list, ResolveContext& ctx) {
    ModRef requested = requested_in;
    requested.enabled = true;
    if (!is_valid_ts_name(requested)) return Error(fmt::format("Invalid mod id: {}", requested.full_name()));
    if (is_blocked_package(requested.key()))
        return Error(fmt::format("This package cannot be installed (mod manager): {}", requested.key()));

    std::map<std::string, ModRef> installed_index;
    for (const ModRef& m : installed_list) installed_index[lower_key(m)] = m;

    Resolution res;
    Walk walk;
    const std::string requested_lower = lower_key(requested);
    walk.chosen[requested_lower] = requested;
    std::deque<ModRef> queue{requested};
    std::set<std::string> looked_up;
    std::set<std::string> reported_installed;
    // Lower keys whose version Thunderstore did not have: a later dependency
    // text naming the same package must not bring it back into the plan.
    std::set<std::string> missing_keys;

    auto add_missing = [&](const std::string& text) {
        if (std::find(res.missing.begin(), res.missing.end(), text) == res.missing.end()) res.missing.push_back(text);
    };

    MetaPrefetch prefetch(*ctx.client, ctx.cancel, ctx.rate_limit_progress ? ctx.rate_limit_progress : ctx.progress);
    while (!queue.empty()) {
        ModRef cur = queue.front();
        queue.pop_front();
        if (!looked_up.insert(cur.full_name()).second) continue;
        ++ctx.looked_up;
        send_step(ctx.progress, fmt::format("Resolving dependencies (package {}): {}-{}-{}", ctx.looked_up,
                                            cur.namespace_, cur.name, cur.version));
        if (is_cancelled(ctx.cancel)) return cancelled_error();
        // This one first, then everything the walk is sure to look up next.
        if (!known_dependencies || lower_key(cur) != requested_lower) prefetch.ask(cur);
        for (const ModRef& next : queue)
            if (!looked_up.count(next.full_name())) prefetch.ask(next);
        const std::string cur_lower = lower_key(cur);
        std::optional<VersionMeta> meta;
        if (known_dependencies && cur_lower == requested_lower) {
            meta = VersionMeta{cur.namespace_, cur.name, cur.version, *known_dependencies, {}, true};
        } else {
            VORDA_TRY_ASSIGN(meta, prefetch.take(cur));
        }
        if (!meta || !meta->is_active) {
            if (cur.key() == requested.key())
                return Error(fmt::format("Not found on Thunderstore: {}", cur.full_name()));
            walk.chosen.erase(cur_lower);
            missing_keys.insert(cur_lower);
            add_missing(cur.full_name());
            continue;
        }
        std::vector<std::string> dep_keys;
        for (const std::string& raw : meta->dependencies) {
            std::string text(trim_unicode(raw));
            if (text.empty()) continue;
            auto dep = read_dependency_text(text);
            if (!dep || !is_valid_ts_name(*dep)) {
                add_missing(text);
                continue;
            }
            if (is_blocked_package(dep->key())) continue;
            std::string dl = lower_key(*dep);
            if (dl == requested_lower) continue;
            auto inst = installed_index.find(dl);
            if (inst != installed_index.end()) {
                if (reported_installed.insert(dl).second) res.installed.push_back(installed_text(inst->second));
                continue;
            }
            if (missing_keys.count(dl)) continue;
            dep_keys.push_back(dl);
            if (walk.chosen.find(dl) == walk.chosen.end()) {
                walk.chosen[dl] = *dep;
                queue.push_back(*dep);
            }
        }
        walk.graph[cur_lower] = std::move(dep_keys);
    }

    walk.visit(requested_lower);
    res.packages = std::move(walk.packages);
    if (known_dependencies && !res.packages.empty()) res.packages.pop_back();
    return res;
}

}  // namespace

struct VersionLookups::Impl {
    Impl(const TsClient& client, CancelFlag cancel, ProgressCallback waits)
        : prefetch(client, std::move(cancel), std::move(waits)) {}
    MetaPrefetch prefetch;
};

VersionLookups::VersionLookups(const TsClient& client, CancelFlag cancel, ProgressCallback waits)
    : impl_(std::make_unique<Impl>(client, std::move(cancel), std::move(waits))) {}
VersionLookups::~VersionLookups() = default;
void VersionLookups::ask(const ModRef& m) { impl_->prefetch.ask(m); }
Result<std::optional<VersionMeta>> VersionLookups::take(const ModRef& m) { return impl_->prefetch.take(m); }

Result<Resolution> resolve_dependencies(const ModRef& requested, const std::vector<ModRef>& installed,
                                        ResolveContext& ctx) {
    return resolve_walk(requested, nullptr, installed, ctx);
}

Result<Resolution> resolve_dependencies_of(const ModRef& requested, const std::vector<std::string>& dependencies,
                                           const std::vector<ModRef>& installed, ResolveContext& ctx) {
    return resolve_walk(requested, &dependencies, installed, ctx);
}

}  // namespace vorda
