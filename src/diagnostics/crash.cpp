#include "diagnostics/crash.hpp"
#include "lib/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

std::optional<uint64_t> file_mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

Result<std::map<std::string, uint64_t>> parse_crash_seen_json(std::string_view bytes) {
    auto doc = parse_json_value(bytes);
    if (!doc.ok()) return std::move(doc).error();
    const JsonValue& v = doc.value();
    if (!v.is_object()) return json_invalid_type(v, "a map");
    std::map<std::string, uint64_t> out;
    for (const auto& [key, value] : v.members) {
        auto n = json_as_u64(value);
        if (!n.ok()) return std::move(n).error();
        out[key] = n.value();
    }
    return out;
}

std::map<std::string, uint64_t> read_crash_seen(const fs::path& file) {
    auto bytes = read_file(file);
    if (!bytes.ok()) return {};
    auto map = parse_crash_seen_json(bytes.value());
    if (!map.ok()) return {};
    return std::move(map).value();
}

std::vector<LogProblem> parse_log_problems(std::string_view text) {
    std::vector<LogProblem> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '[') {
            size_t close = line.find(']');
            if (close != std::string_view::npos) {
                std::string_view header = trim_unicode(line.substr(1, close - 1));
                size_t colon = header.find(':');
                std::string_view level = trim_unicode(header.substr(0, colon));
                std::string_view source = colon == std::string_view::npos ? std::string_view()
                                                                           : trim_unicode(header.substr(colon + 1));
                std::string lower = ascii_lower(level);
                bool known = level == "E" || level == "W" || level == "Error" || level == "Warning" ||
                             level == "Fatal" || lower == "error" || lower == "warning";
                if (known)
                    out.push_back(LogProblem{std::string(level), std::string(source),
                                             std::string(trim_unicode(line.substr(close + 1)))});
            }
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

bool is_error_level_word(const LogProblem& p) {
    std::string l = ascii_lower(p.level);
    return l == "e" || l == "error" || l == "fatal";
}

std::vector<LogProblem> keep_crash_candidates(const std::vector<LogProblem>& problems) {
    std::vector<LogProblem> out;
    for (const auto& p : problems)
        if (is_error_level_word(p)) out.push_back(p);
    return out;
}

namespace {

std::string format_error_line(const LogProblem& p) {
    return fmt::format("[{}: {}] {}", p.level, p.source, truncate_chars(p.message, 240));
}

// Counts, for each enabled mod, the error lines that name it.
class ModMatchCounter {
public:
    explicit ModMatchCounter(const std::vector<ModRef>& mods) {
        for (const auto& m : mods) {
            if (!m.enabled) continue;
            entries_.push_back(Entry{m,
                                     {
                                         to_lower_unicode(fmt::format("{}-{}-{}", m.namespace_, m.name, m.version)),
                                         to_lower_unicode(fmt::format("{}-{}", m.namespace_, m.name)),
                                         to_lower_unicode(fmt::format("{}.dll", m.name)),
                                         to_lower_unicode(fmt::format("{}.{}", m.namespace_, m.name)),
                                     },
                                     0});
        }
    }

    void add(const LogProblem& e) {
        if (entries_.empty()) return;
        const std::string text = to_lower_unicode(e.source + " " + e.message);
        for (Entry& entry : entries_) {
            if (std::any_of(entry.keys.begin(), entry.keys.end(),
                            [&](const std::string& k) { return text.find(k) != std::string::npos; }))
                ++entry.count;
        }
    }

    std::vector<std::pair<ModRef, uint64_t>> suspects() const {
        std::vector<std::pair<ModRef, uint64_t>> out;
        for (const Entry& e : entries_)
            if (e.count > 0) out.emplace_back(e.mod, e.count);
        std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
            if (a.second != b.second) return a.second > b.second;
            return a.first.full_name() < b.first.full_name();
        });
        return out;
    }

private:
    struct Entry {
        ModRef mod;
        std::array<std::string, 4> keys;
        uint64_t count = 0;
    };
    std::vector<Entry> entries_;
};

// What a report needs from the error lines read so far.
struct ErrorTally {
    explicit ErrorTally(const std::vector<ModRef>& mods) : counter(mods) {}

    // Whole lines only: a line cut at the end of a read is added once complete.
    void add_lines(std::string_view text) {
        for (const LogProblem& p : parse_log_problems(text)) {
            if (!is_error_level_word(p)) continue;
            ++error_count;
            if (error_lines.size() < 5) error_lines.push_back(format_error_line(p));
            counter.add(p);
        }
    }

    uint64_t error_count = 0;
    std::vector<std::string> error_lines;
    ModMatchCounter counter;
};

constexpr size_t kReadBlock = size_t{1} << 20;
// Read again before going on from where the last scan stopped: the start of
// the log and the bytes just before that point.
constexpr size_t kHeadCheck = 4096;
constexpr size_t kTailCheck = 16384;
// Profiles followed at once before the others are forgotten.
constexpr size_t kMaxFollowed = 8;

}  // namespace

std::vector<std::pair<ModRef, uint64_t>> match_mods_in_log_errors(const std::vector<ModRef>& mods,
                                                                   const std::vector<LogProblem>& errors) {
    ModMatchCounter counter(mods);
    for (const auto& e : errors) counter.add(e);
    return counter.suspects();
}

std::vector<std::string> collect_error_lines(const std::vector<LogProblem>& problems, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < problems.size() && i < n; ++i) out.push_back(format_error_line(problems[i]));
    return out;
}

struct CrashLogReader::State {
    struct Followed {
        Followed(dev_t d, ino_t i, const std::vector<ModRef>& m) : dev(d), ino(i), mods(m), tally(m) {}
        dev_t dev;
        ino_t ino;
        std::vector<ModRef> mods;
        // Bytes taken into the tally: whole lines, up to and including a line feed.
        uint64_t offset = 0;
        std::string head;    // the first bytes of those
        std::string before;  // the last bytes of those
        bool invalid_utf8 = false;
        ErrorTally tally;
    };

    // Reads exactly n bytes at pos into out; false on a short read or an error.
    bool read_at(int fd, uint64_t pos, size_t n, std::string& out) {
        out.resize(n);
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(pos + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
            bytes_read += static_cast<uint64_t>(got);
        }
        return true;
    }

    bool still_the_same(int fd, const Followed& f) {
        std::string bytes;
        if (!f.head.empty() && (!read_at(fd, 0, f.head.size(), bytes) || bytes != f.head)) return false;
        if (!f.before.empty() &&
            (!read_at(fd, f.offset - f.before.size(), f.before.size(), bytes) || bytes != f.before))
            return false;
        return true;
    }

    static void take_lines(Followed& f, std::string_view lines) {
        if (!f.invalid_utf8) {
            if (is_valid_utf8(lines)) f.tally.add_lines(lines);
            else f.invalid_utf8 = true;
        }
        if (f.head.size() < kHeadCheck) f.head.append(lines.substr(0, kHeadCheck - f.head.size()));
        if (lines.size() >= kTailCheck) {
            f.before.assign(lines.substr(lines.size() - kTailCheck));
        } else {
            f.before.append(lines);
            if (f.before.size() > kTailCheck) f.before.erase(0, f.before.size() - kTailCheck);
        }
        f.offset += lines.size();
    }

    std::mutex mu;
    std::map<std::string, Followed> logs;
    std::atomic<uint64_t> bytes_read{0};
};

CrashLogReader::CrashLogReader() : state_(std::make_unique<State>()) {}
CrashLogReader::~CrashLogReader() = default;

uint64_t CrashLogReader::bytes_read() const { return state_->bytes_read.load(); }

std::optional<CrashReport> CrashLogReader::analyse(const fs::path& log, const std::vector<ModRef>& mods) {
    auto mtime = file_mtime_ns(log);
    if (!mtime) return std::nullopt;
    State& st = *state_;
    std::lock_guard<std::mutex> lock(st.mu);
    const std::string key = log.native();
    auto forget = [&] {
        st.logs.erase(key);
        return std::nullopt;
    };
    UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return forget();

    auto it = st.logs.find(key);
    bool resume = it != st.logs.end() && it->second.dev == info.st_dev && it->second.ino == info.st_ino &&
                  static_cast<uint64_t>(info.st_size) >= it->second.offset && it->second.mods == mods &&
                  st.still_the_same(fd.get(), it->second);
    if (!resume) {
        if (it != st.logs.end()) st.logs.erase(it);
        if (st.logs.size() >= kMaxFollowed) st.logs.clear();
        it = st.logs.emplace(key, State::Followed(info.st_dev, info.st_ino, mods)).first;
    }
    State::Followed& f = it->second;

    // The bytes after the last line feed stay unread by the tally until a
    // later scan finds their line complete.
    std::string pending;
    std::string block;
    uint64_t pos = f.offset;
    for (;;) {
        block.resize(kReadBlock);
        ssize_t got = ::pread(fd.get(), block.data(), block.size(), static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return forget();
        if (got == 0) break;
        st.bytes_read += static_cast<uint64_t>(got);
        pos += static_cast<uint64_t>(got);
        const size_t old_size = pending.size();
        pending.append(block.data(), static_cast<size_t>(got));
        const void* nl = ::memrchr(pending.data() + old_size, '\n', static_cast<size_t>(got));
        if (!nl) continue;
        const size_t whole = static_cast<size_t>(static_cast<const char*>(nl) - pending.data()) + 1;
        State::take_lines(f, std::string_view(pending).substr(0, whole));
        pending.erase(0, whole);
    }

    if (f.invalid_utf8 || !is_valid_utf8(pending)) return std::nullopt;
    ErrorTally tally = f.tally;
    tally.add_lines(pending);
    CrashReport report;
    report.log_mtime_ns = *mtime;
    report.error_count = tally.error_count;
    report.suspects = tally.counter.suspects();
    if (report.suspects.empty()) return std::nullopt;
    report.error_lines = std::move(tally.error_lines);
    return report;
}

std::optional<CrashReport> analyse_crash_log(const fs::path& log, const std::vector<ModRef>& mods) {
    CrashLogReader reader;
    return reader.analyse(log, mods);
}

std::optional<CrashReport> scan_crash_log(const Profile& profile, const std::vector<ModRef>& mods) {
    fs::path log = profile.path / "BepInEx" / "LogOutput.log";
    auto mtime = file_mtime_ns(log);
    if (!mtime) return std::nullopt;
    auto seen = read_crash_seen(config_dir() / "crash_seen.json");
    auto it = seen.find(profile.id);
    if (it != seen.end() && it->second >= *mtime) return std::nullopt;
    static CrashLogReader reader;
    return reader.analyse(log, mods);
}

namespace {

void append_stat(std::string& stamp, const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        stamp += "-;";
        return;
    }
    stamp += fmt::format("{}:{}:{}:{}.{};", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// What the installed-mod list is read from: the mod folders of
// BepInEx/plugins with their manifests (enabled or not), and the loader's
// own file. Files are named by inode, size and time, so a manifest put in
// place by a rename shows even within one tick of the file clock.
std::string mod_folders_stamp(const fs::path& profile) {
    const fs::path plugins = profile / "BepInEx" / "plugins";
    std::string stamp;
    append_stat(stamp, plugins);
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(plugins, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().native());
    if (ec) stamp += "!;";
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        stamp += name + "/";
        append_stat(stamp, plugins / name / "manifest.json");
        append_stat(stamp, plugins / name / "manifest.json.old");
    }
    append_stat(stamp, profile / "BepInEx" / "core" / "BepInEx.dll");
    return stamp;
}

}  // namespace

struct CrashScanner::State {
    struct Seen {
        std::string log;
        std::string mods;
        std::optional<CrashReport> report;
    };
    std::mutex mu;
    std::map<std::string, Seen> profiles;  // by id and folder
    CrashLogReader reader;
};

CrashScanner::CrashScanner() : state_(std::make_unique<State>()) {}
CrashScanner::~CrashScanner() = default;

std::optional<CrashReport> CrashScanner::scan(const Profile& profile, const ModLister& list_mods) {
    const fs::path log = profile.path / "BepInEx" / "LogOutput.log";
    const std::string key = profile.id + '\n' + profile.path.native();
    State& st = *state_;
    auto forget = [&] {
        std::lock_guard<std::mutex> lock(st.mu);
        st.profiles.erase(key);
        return std::nullopt;
    };
    auto mtime = file_mtime_ns(log);
    if (!mtime) return forget();
    auto seen = read_crash_seen(config_dir() / "crash_seen.json");
    if (auto it = seen.find(profile.id); it != seen.end() && it->second >= *mtime) return std::nullopt;

    State::Seen now;
    append_stat(now.log, log);
    now.mods = mod_folders_stamp(profile.path);
    {
        std::lock_guard<std::mutex> lock(st.mu);
        auto it = st.profiles.find(key);
        if (it != st.profiles.end() && it->second.log == now.log && it->second.mods == now.mods)
            return it->second.report;
    }
    std::optional<std::vector<ModRef>> mods = list_mods();
    if (!mods) return forget();
    now.report = st.reader.analyse(log, *mods);
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.profiles.size() >= kMaxFollowed && !st.profiles.count(key)) st.profiles.clear();
    st.profiles[key] = now;
    return now.report;
}

Status mark_crash_seen(std::string_view profile_id, uint64_t log_mtime_ns,
                       std::optional<std::chrono::milliseconds> lock_wait) {
    fs::path dir = config_dir();
    fs::path file = dir / "crash_seen.json";
    // An unreadable file is kept aside rather than replaced, so the other
    // profiles' dismissed reports are not lost without a trace.
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(file, lock_wait));
    VORDA_TRY(set_aside_if_broken(file, [](std::string_view t) { return parse_crash_seen_json(t).ok(); }));
    auto seen = read_crash_seen(file);
    seen[std::string(profile_id)] = log_mtime_ns;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::from_error_code(ec);
    JsonValue obj = JsonValue::make_object();
    for (const auto& [id, t] : seen) obj.members.emplace_back(id, JsonValue::make_uint(t));
    VORDA_TRY_ASSIGN(std::string text, write_json_text(obj, true, true));
    return write_atomic_through_link(file, text, false);
}

}  // namespace vorda
