#include "schedule/schedule.hpp"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include <unistd.h>

#include "push/discord.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/json.hpp"
#include "lib/localtime.hpp"
#include "manifest/manifest.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"
#include "lib/http.hpp"
#include "lib/retry.hpp"
#include "remote/remote.hpp"

namespace vorda {

namespace fs = std::filesystem;

fs::path schedule_file_path() { return config_dir() / "schedule.json"; }

namespace {

struct Naive {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
};

long local_offset_at(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm{};
    if (!localtime_r(&tt, &tm)) return 0;
    return tm.tm_gmtoff;
}

// The instants at which the local clock shows this date and time, earliest
// first: none when the clock jumps over it, two when it is set back over it.
std::vector<int64_t> local_instants(const Naive& n) {
    int64_t naive = days_from_civil(n.year, static_cast<unsigned>(n.month), static_cast<unsigned>(n.day)) * 86400 +
                    n.hour * 3600 + n.minute * 60;
    std::set<long> offsets{local_offset_at(naive - 86400), local_offset_at(naive), local_offset_at(naive + 86400)};
    std::set<int64_t> found;
    for (long o : offsets) {
        int64_t t = naive - o;
        if (local_offset_at(t) == o) found.insert(t);
    }
    return {found.begin(), found.end()};
}

// Reads the whole text in one of the accepted forms; "%Y" is 1 to 6 digits,
// the other fields 1 or 2, a blank matches one or more blanks.
Result<Naive> read_with_format(std::string_view text, std::string_view format) {
    Naive n;
    size_t i = 0;
    auto read_number = [&](size_t max_digits, int& out) -> Status {
        if (i >= text.size()) return Error("premature end of input");
        size_t start = i;
        int64_t v = 0;
        while (i < text.size() && i - start < max_digits && text[i] >= '0' && text[i] <= '9') v = v * 10 + (text[i++] - '0');
        if (i == start) return Error("input contains invalid characters");
        out = static_cast<int>(v);
        return {};
    };
    for (size_t f = 0; f < format.size(); ++f) {
        char c = format[f];
        if (c == '%' && f + 1 < format.size()) {
            char spec = format[++f];
            Status st;
            switch (spec) {
            case 'Y': st = read_number(6, n.year); break;
            case 'm': st = read_number(2, n.month); break;
            case 'd': st = read_number(2, n.day); break;
            case 'H': st = read_number(2, n.hour); break;
            case 'M': st = read_number(2, n.minute); break;
            default: st = Error("bad format");
            }
            if (!st.ok()) return std::move(st).error();
        } else if (c == ' ') {
            if (i >= text.size()) return Error("premature end of input");
            if (text[i] != ' ') return Error("input contains invalid characters");
            while (i < text.size() && text[i] == ' ') ++i;
        } else {
            if (i >= text.size()) return Error("premature end of input");
            if (text[i] != c) return Error("input contains invalid characters");
            ++i;
        }
    }
    if (i != text.size()) return Error("trailing input");
    if (n.month < 1 || n.month > 12 || n.day < 1 || static_cast<unsigned>(n.day) > days_in_month(n.year, static_cast<unsigned>(n.month)) || n.hour > 23 ||
        n.minute > 59)
        return Error("input is out of range");
    return n;
}

bool later_than(int64_t instant_seconds, const LocalDateTime& now) { return instant_seconds > now.unix_seconds; }

// schedule.json or the claims beside it, read leniently: a file that is not
// there or does not read holds nothing.
std::map<std::string, Scheduled> read_schedule_entries(const fs::path& file) {
    std::map<std::string, Scheduled> out;
    auto text = read_file(file);
    if (!text.ok()) return out;
    auto entries = parse_schedule_json(*text);
    if (!entries) return out;
    for (auto& [k, v] : *entries) out.emplace(k, std::move(v));
    return out;
}

std::map<std::string, Scheduled> read_schedule_map() { return read_schedule_entries(schedule_file_path()); }

}  // namespace

std::optional<std::vector<std::pair<std::string, Scheduled>>> parse_schedule_json(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc.ok() || !doc->is_object() || doc->duplicate_key) return std::nullopt;
    std::vector<std::pair<std::string, Scheduled>> out;
    for (const auto& [id, v] : doc->members) {
        auto rd = ObjectReader::open(v);
        if (!rd.ok()) return std::nullopt;
        auto at = rd->req_string("at");
        auto message = rd->opt_string("message");
        if (!at.ok() || !message.ok()) return std::nullopt;
        out.emplace_back(id, Scheduled{std::move(at).value(), message->value_or("")});
    }
    return out;
}

namespace {

JsonValue schedule_value(const std::vector<std::pair<std::string, Scheduled>>& entries) {
    JsonValue root = JsonValue::make_object();
    for (const auto& [id, s] : entries) {
        JsonObjectBuilder b;
        b.add("at", s.at).add("message", s.message);
        root.set(id, std::move(b).build());
    }
    return root;
}

}  // namespace

std::string schedule_json(const std::vector<std::pair<std::string, Scheduled>>& entries) {
    return write_json(schedule_value(entries), true);
}

Result<std::string> schedule_json_text(const std::vector<std::pair<std::string, Scheduled>>& entries) {
    return write_json_text(schedule_value(entries), true);
}

Result<LocalDateTime> parse_schedule_time(std::string_view text, const LocalDateTime& now) {
    std::string_view t = trim_unicode(text);
    static constexpr std::string_view kFormats[] = {"%Y-%m-%d %H:%M", "%Y.%m.%d %H:%M", "%Y.%m.%d. %H:%M"};
    std::optional<Naive> naive;
    std::optional<Error> last;
    for (auto f : kFormats) {
        auto r = read_with_format(t, f);
        if (r.ok()) {
            naive = *r;
            break;
        }
        last.emplace(std::move(r).error());
    }
    if (!naive) {
        std::string msg =
            fill_placeholder(tr("Not a date and time: “{t}” (use YYYY-MM-DD HH:MM)"), "{t}", std::string(t));
        return std::move(*last).context(std::move(msg));
    }
    auto instants = local_instants(*naive);
    if (instants.empty()) return Error(tr_owned("This local time does not exist (clock change)"));
    // A time the clock shows twice is the first of its instants still to come:
    // the earlier when both are, the later once the earlier has gone by.
    auto coming = std::find_if(instants.begin(), instants.end(), [&](int64_t t) { return later_than(t, now); });
    if (coming == instants.end()) return Error(tr_owned("That time has already passed."));
    return to_local(*coming, 0);
}

std::string suggest_schedule_time(const LocalDateTime& now) {
    time_t tt = static_cast<time_t>(now.unix_seconds);
    struct tm tm{};
    localtime_r(&tt, &tm);
    int64_t day = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    for (int k = 0; k < 400; ++k, ++day) {
        // 1970-01-01 was a Thursday; Friday is 1 modulo 7.
        if (((day % 7) + 7) % 7 != 1) continue;
        Naive n;
        CivilDate date = civil_from_days(day);
        n.year = static_cast<int>(date.year);
        n.month = static_cast<int>(date.month);
        n.day = static_cast<int>(date.day);
        n.hour = 18;
        auto instants = local_instants(n);
        if (instants.empty() || !later_than(instants.front(), now)) continue;
        return fmt::format("{:04}-{:02}-{:02} 18:00", n.year, n.month, n.day);
    }
    return {};
}

std::vector<std::pair<std::string, Scheduled>> load_scheduled_publishes(const LocalDateTime& now,
                                                                        std::optional<std::chrono::milliseconds> lock_wait) {
    // What a program that stopped outright had claimed is due again first.
    auto back = put_back_abandoned_scheduled_claims(lock_wait);
    if (!back.ok()) log_line("Schedule: " + back.error().full());
    std::vector<std::pair<std::string, Scheduled>> due;
    for (auto& [id, s] : read_schedule_map())
        if (local_time_not_after(now, s.at)) due.emplace_back(id, std::move(s));
    return due;
}

std::optional<Scheduled> scheduled_publish_for(std::string_view id) {
    auto map = read_schedule_map();
    auto it = map.find(std::string(id));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

namespace {

// The requests being carried out, by id, in a file of their own beside
// schedule.json and under its lock: a request that is cleared or replaced
// while it runs loses its claim, and is then never put back. Older programs
// know nothing of the file and keep schedule.json as they read it.
fs::path claims_file_path() { return config_dir() / "schedule-claims.json"; }

// Who holds a claim: a pid alone could be a later process that got the
// number again, or one of another boot.
struct ClaimHolder {
    int64_t pid = 0;
    uint64_t start = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
    std::string boot;    // /proc/sys/kernel/random/boot_id
    std::string pid_ns;  // the holder's pid namespace: another one's pids mean nothing here

    bool operator==(const ClaimHolder&) const = default;
};

struct Claim {
    Scheduled request;
    std::optional<ClaimHolder> holder;  // none in claims of the build before
    int64_t since = 0;                   // unix seconds by which the claim existed

    bool operator==(const Claim&) const = default;
};

using Claims = std::map<std::string, Claim>;

std::optional<std::string> read_trimmed(const fs::path& file) {
    auto text = read_file(file);
    if (!text.ok()) return std::nullopt;
    std::string t(trim_unicode(*text));
    if (t.empty()) return std::nullopt;
    return t;
}

std::string pid_namespace_of(const std::string& proc) {
    std::error_code ec;
    auto target = fs::read_symlink(fs::path(proc) / "ns" / "pid", ec);
    return ec ? std::string() : target.string();
}

enum class ProcessSeen { Gone, Running, Unknown };

// The start time of a running process; Gone when there is no such process
// (or only its zombie, which publishes nothing any more).
ProcessSeen process_start(int64_t pid, uint64_t& start) {
    if (pid <= 0) return ProcessSeen::Gone;
    const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
    auto text = read_file(stat);
    if (!text.ok()) {
        std::error_code ec;
        return fs::exists(fs::path("/proc") / "self", ec) && !fs::exists(stat, ec) ? ProcessSeen::Gone
                                                                                    : ProcessSeen::Unknown;
    }
    // The name in parentheses may hold blanks and parentheses itself.
    auto close = text->rfind(')');
    if (close == std::string::npos) return ProcessSeen::Unknown;
    std::vector<std::string> fields;
    for (size_t i = close + 1; i < text->size();) {
        while (i < text->size() && (*text)[i] == ' ') ++i;
        size_t j = i;
        while (j < text->size() && (*text)[j] != ' ' && (*text)[j] != '\n') ++j;
        if (j > i) fields.emplace_back(text->substr(i, j - i));
        i = j + 1;
    }
    // fields[0] is field 3 (the state), so field 22 is fields[19].
    if (fields.size() < 20) return ProcessSeen::Unknown;
    if (fields[0] == "Z" || fields[0] == "X") return ProcessSeen::Gone;
    try {
        start = std::stoull(fields[19]);
    } catch (...) {
        return ProcessSeen::Unknown;
    }
    return ProcessSeen::Running;
}

// This process as a claim's holder; none when /proc does not tell.
std::optional<ClaimHolder> this_process_as_holder() {
    ClaimHolder h;
    h.pid = static_cast<int64_t>(::getpid());
    auto boot = read_trimmed("/proc/sys/kernel/random/boot_id");
    if (!boot || process_start(h.pid, h.start) != ProcessSeen::Running) return std::nullopt;
    h.boot = *boot;
    h.pid_ns = pid_namespace_of("/proc/self");
    return h;
}

// A claim of the build before names no holder: it counts as held for this
// long after it was first seen, longer than any publish takes, so that a run
// still under way is not started a second time.
constexpr int64_t kHolderlessClaimKept = 24 * 3600;

// Whether the program that claimed it stopped without giving the claim up
// (killed, a crash, a power cut): anything it cannot tell counts as running.
bool holder_gone(const Claim& claim, int64_t now) {
    if (!claim.holder) return now - claim.since > kHolderlessClaimKept;
    const ClaimHolder& h = *claim.holder;
    auto boot = read_trimmed("/proc/sys/kernel/random/boot_id");
    if (!boot) return false;
    if (*boot != h.boot) return true;
    if (!h.pid_ns.empty() && h.pid_ns != pid_namespace_of("/proc/self")) return false;
    uint64_t start = 0;
    switch (process_start(h.pid, start)) {
    case ProcessSeen::Gone: return true;
    case ProcessSeen::Unknown: return false;
    case ProcessSeen::Running: return start != h.start;
    }
    return false;
}

// A damaged record is set aside before any change (change_schedule) and
// only loses the claims it held: their requests are not put back. A claim
// without a holder counts from the time of the file, which is no earlier
// than the claim; it keeps that time when written back.
Claims read_claims() {
    Claims out;
    const fs::path file = claims_file_path();
    auto text = read_file(file);
    if (!text.ok()) return out;
    auto doc = parse_json_document(*text);
    auto entries = parse_schedule_json(*text);
    if (!doc.ok() || !entries) return out;
    std::error_code ec;
    auto written = fs::last_write_time(file, ec);
    int64_t file_time = ec ? now_unix_seconds()
                           : std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::file_clock::to_sys(written).time_since_epoch())
                                 .count();
    for (auto& [id, request] : *entries) {
        Claim c{std::move(request), std::nullopt, file_time};
        if (const JsonValue* v = doc->find(id); v && v->is_object()) {
            auto rd = ObjectReader::open(*v);
            if (rd.ok()) {
                if (auto since = rd->opt_i64("since"); since.ok() && *since) c.since = std::min(**since, file_time);
                if (const JsonValue* hv = rd->get("holder")) {
                    auto hr = ObjectReader::open(*hv);
                    if (hr.ok()) {
                        auto pid = hr->req_i64("pid");
                        auto start = hr->req_u64("start");
                        auto boot = hr->req_string("boot");
                        auto ns = hr->opt_string("pid_ns");
                        if (pid.ok() && start.ok() && boot.ok() && ns.ok())
                            c.holder = ClaimHolder{*pid, *start, *boot, ns->value_or("")};
                    }
                }
            }
        }
        out.emplace(id, std::move(c));
    }
    return out;
}

// The last claim given up leaves "{}" rather than no file: a user who keeps
// the file behind a link keeps the link, as with every other state file.
Status write_claims(const Claims& claims) {
    JsonValue root = JsonValue::make_object();
    for (const auto& [id, c] : claims) {
        JsonObjectBuilder b;
        b.add("at", c.request.at).add("message", c.request.message).add_i64("since", c.since);
        if (c.holder) {
            JsonObjectBuilder h;
            h.add_i64("pid", c.holder->pid).add_u64("start", c.holder->start).add("boot", c.holder->boot);
            if (!c.holder->pid_ns.empty()) h.add("pid_ns", c.holder->pid_ns);
            b.add("holder", std::move(h).build());
        }
        root.set(id, std::move(b).build());
    }
    VORDA_TRY_ASSIGN(std::string text, write_json_text(root, true));
    return write_atomic_through_link(claims_file_path(), text, false);
}

bool is_schedule_text(std::string_view text) { return parse_schedule_json(text).has_value(); }

// One read–modify–write of schedule.json (and of the claims beside it) under
// its lock: the programs that run at once (the desktop's timer, `schedule
// run`, `schedule set`) each see the other's change. `change` answers
// whether there is anything to write in schedule.json; the claims are
// written when they changed.
using ScheduleChange = std::function<bool(std::map<std::string, Scheduled>& map, Claims& claims)>;
Status change_schedule(const ScheduleChange& change, std::optional<std::chrono::milliseconds> lock_wait) {
    fs::path file = schedule_file_path();
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(file, lock_wait));
    // A file that does not read is kept aside instead of being replaced by
    // what little this write knows; the claims too, which are written back
    // whole whenever one of them changes.
    VORDA_TRY(set_aside_if_broken(file, is_schedule_text));
    VORDA_TRY(set_aside_if_broken(claims_file_path(), is_schedule_text));
    auto map = read_schedule_map();
    auto claims = read_claims();
    const auto claims_before = claims;
    const bool write = change(map, claims);
    // The claims first: a request taken off the schedule is never without its claim.
    if (claims != claims_before) VORDA_TRY(write_claims(claims));
    if (!write) return {};
    VORDA_TRY_ASSIGN(std::string text, schedule_json_text({map.begin(), map.end()}));
    return write_atomic_through_link(file, text, false);
}

}  // namespace

Status set_scheduled_publish(std::string_view id, const std::optional<Scheduled>& entry,
                             std::optional<std::chrono::milliseconds> lock_wait) {
    return change_schedule(
        [&](std::map<std::string, Scheduled>& map, Claims& claims) {
            // The owner's own word on the id: a run under way keeps its
            // request only when it ends past its commit.
            claims.erase(std::string(id));
            if (entry) map[std::string(id)] = *entry;
            else if (map.erase(std::string(id)) == 0) return false;
            return true;
        },
        lock_wait);
}

Result<std::optional<Scheduled>> claim_scheduled_publish(std::string_view id, const LocalDateTime& now,
                                                         std::optional<std::chrono::milliseconds> lock_wait) {
    std::optional<Scheduled> claimed;
    VORDA_TRY(change_schedule([&](std::map<std::string, Scheduled>& map, Claims& claims) {
        auto it = map.find(std::string(id));
        if (it == map.end() || !local_time_not_after(now, it->second.at)) return false;
        claimed = std::move(it->second);
        map.erase(it);
        claims[std::string(id)] = Claim{*claimed, this_process_as_holder(), now_unix_seconds()};
        return true;
    }, lock_wait));
    return claimed;
}

Result<bool> put_back_scheduled_publish(std::string_view id, const Scheduled& claimed) {
    bool put = false;
    VORDA_TRY(change_schedule(
        [&](std::map<std::string, Scheduled>& map, Claims& claims) {
            auto claim = claims.find(std::string(id));
            // Cleared or replaced meanwhile: the owner's later word stands.
            if (claim == claims.end() || claim->second.request != claimed) return false;
            claims.erase(claim);
            put = map.emplace(std::string(id), claimed).second;
            return put;
        },
        std::nullopt));
    return put;
}

void drop_scheduled_claim(std::string_view id, const Scheduled& claimed,
                          std::optional<std::chrono::milliseconds> lock_wait) {
    Status dropped = change_schedule(
        [&](std::map<std::string, Scheduled>&, Claims& claims) {
            auto claim = claims.find(std::string(id));
            if (claim != claims.end() && claim->second.request == claimed) claims.erase(claim);
            return false;
        },
        lock_wait);
    if (!dropped.ok()) log_line("The claim of a scheduled publish stays recorded: " + dropped.error().full());
}

Result<std::vector<std::string>> put_back_abandoned_scheduled_claims(std::optional<std::chrono::milliseconds> lock_wait) {
    std::vector<std::string> back;
    // The look without the lock spares the lock at every check; the
    // decision is taken again under it, where of two programs that both
    // found the claim abandoned only the first puts it back.
    const int64_t now = now_unix_seconds();
    auto looked = read_claims();
    if (std::none_of(looked.begin(), looked.end(), [&](const auto& c) { return holder_gone(c.second, now); }))
        return back;
    std::vector<std::string> lines;
    VORDA_TRY(change_schedule(
        [&](std::map<std::string, Scheduled>& map, Claims& claims) {
            bool write = false;
            for (auto it = claims.begin(); it != claims.end();) {
                if (!holder_gone(it->second, now)) {
                    ++it;
                    continue;
                }
                const std::string who = it->second.holder ? fmt::format("process {}", it->second.holder->pid)
                                                          : std::string("an earlier version");
                // An entry there already was written since by a program that
                // knows nothing of claims: the owner's later word stands.
                if (map.emplace(it->first, it->second.request).second) {
                    back.push_back(it->first);
                    write = true;
                    lines.push_back(fmt::format("Scheduled publish of profile {} was claimed by a VORDA ({}) that "
                                                "stopped before publishing: it is due again",
                                                it->first, who));
                } else {
                    lines.push_back(fmt::format("Scheduled publish of profile {} was claimed by a VORDA ({}) that "
                                                "stopped before publishing; the owner scheduled it anew meanwhile, "
                                                "and that stands",
                                                it->first, who));
                }
                it = claims.erase(it);
            }
            return write;
        },
        lock_wait));
    for (const auto& line : lines) log_line(line);
    return back;
}

std::string scheduled_publish_put_back_text() {
    return tr_owned("It is back on the schedule: it runs at the next start of VORDA or the next `vorda-cli schedule "
                    "run`.");
}

namespace {

// Whether a publish that ended before its commit may succeed when it runs
// again by itself: a Cancel (a closed window among them), a server that was
// not reached, a transfer the network broke or that was answered late, or a
// server that failed (5xx, 429). Anything else
// (no link, not the owner, nobody logged in, a refusal of the server, the
// profile's own files) would end every later run the same way.
bool may_succeed_later(const Error& e) {
    if (retry_reason(e)) return true;
    if (auto status = find_http_status_in_chain(e)) return *status >= 500 || *status == 429;
    for (const Error* at = &e; at; at = at->cause())
        if (at->is_cancelled() || at->message().starts_with("Failed to reach the server: ")) return true;
    return false;
}

}  // namespace

ClaimedPublishRun run_claimed_scheduled_publish(const TokenStore& store, const Profile& profile, const std::string& id,
                                                const Scheduled& claimed, const ProgressCallback& progress,
                                                const CancelFlag& cancel) {
    // Whether the commit was sent: from then on the version may exist,
    // whatever the answer, and the request is spent.
    auto sent = std::make_shared<NoReturnMarks>();
    ProgressCallback watched = [sent, progress](ProgressEvent e) {
        if (auto* mark = std::get_if<ProgressNoReturn>(&e)) sent->take(*mark);
        if (progress) progress(std::move(e));
    };
    ClaimedPublishRun run{run_scheduled_publish(store, profile, claimed.message, watched, cancel), false, std::nullopt};
    if (run.outcome.ok() || sent->past()) {
        drop_scheduled_claim(id, claimed);
        return run;
    }
    if (!may_succeed_later(run.outcome.error())) {
        log_line(fmt::format("Scheduled publish of \"{}\" failed before its commit for a reason another run would "
                             "meet too: the request is spent",
                             profile.name));
        drop_scheduled_claim(id, claimed);
        return run;
    }
    auto put = put_back_scheduled_publish(id, claimed);
    if (!put.ok()) {
        log_line(fmt::format("Scheduled publish of \"{}\": cannot put the request back on the schedule: {}",
                             profile.name, put.error().full()));
        run.put_back_error = std::move(put).error();
    } else if (*put) {
        run.put_back = true;
        log_line(fmt::format("Scheduled publish of \"{}\" ended before its commit: back on the schedule for {}",
                             profile.name, claimed.at));
    } else {
        log_line(fmt::format("Scheduled publish of \"{}\" ended before its commit; the owner cleared or replaced "
                             "the request meanwhile, and that stands",
                             profile.name));
    }
    return run;
}

Result<std::optional<ScheduledPublishOutcome>> run_scheduled_publish(const TokenStore& store, const Profile& profile,
                                                                     std::string_view message,
                                                                     const ProgressCallback& progress,
                                                                     const CancelFlag& cancel) {
    if (!profile.link) return Error("This profile is not linked to a modpack");
    if (profile.link->role != Role::Owner) return Error("Only the modpack owner's profile can be published");
    VORDA_TRY_ASSIGN(ForgeClient client, logged_in_client(store, profile.link->remote));
    VORDA_TRY_ASSIGN(PushReview review, review_push(client, profile, progress, cancel));
    std::string pack_name;
    if (profile.link->pack && !trim_unicode(*profile.link->pack).empty()) pack_name = *profile.link->pack;
    else pack_name = profile.name;
    if (!pack_has_changes(review, profile, pack_name)) return std::optional<ScheduledPublishOutcome>();

    UploadBase base = upload_base_from_review(review);
    VORDA_TRY_ASSIGN(PublishOutcome outcome, publish_pack(client, profile, pack_name, message, base, &review, progress, cancel));
    ScheduledPublishOutcome out{std::move(outcome), std::nullopt};
    if (out.outcome.committed) {
        auto announced = announce_on_discord(profile.id, out.outcome.manifest, review.mod_changes,
                                             std::string(kAnnouncementLink));
        if (!announced.ok()) out.discord_note = "Discord announcement failed: " + announced.error().full();
        else if (*announced == Announced::Sent) out.discord_note = "announced on Discord";
    }
    return std::optional<ScheduledPublishOutcome>(std::move(out));
}

}  // namespace vorda
