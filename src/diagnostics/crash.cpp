#include "diagnostics/crash.hpp"
#include "lib/state_file.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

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

std::vector<std::pair<ModRef, uint64_t>> match_mods_in_log_errors(const std::vector<ModRef>& mods,
                                                                   const std::vector<LogProblem>& errors) {
    std::vector<std::string> texts;
    texts.reserve(errors.size());
    for (const auto& e : errors) texts.push_back(to_lower_unicode(e.source + " " + e.message));

    std::vector<std::pair<ModRef, uint64_t>> out;
    for (const auto& m : mods) {
        if (!m.enabled) continue;
        const std::string keys[] = {
            to_lower_unicode(fmt::format("{}-{}-{}", m.namespace_, m.name, m.version)),
            to_lower_unicode(fmt::format("{}-{}", m.namespace_, m.name)),
            to_lower_unicode(fmt::format("{}.dll", m.name)),
            to_lower_unicode(fmt::format("{}.{}", m.namespace_, m.name)),
        };
        uint64_t count = 0;
        for (const auto& t : texts) {
            if (std::any_of(std::begin(keys), std::end(keys),
                            [&](const std::string& k) { return t.find(k) != std::string::npos; }))
                ++count;
        }
        if (count > 0) out.emplace_back(m, count);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second > b.second;
        return a.first.full_name() < b.first.full_name();
    });
    return out;
}

std::vector<std::string> collect_error_lines(const std::vector<LogProblem>& problems, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < problems.size() && i < n; ++i) {
        const auto& p = problems[i];
        out.push_back(fmt::format("[{}: {}] {}", p.level, p.source, truncate_chars(p.message, 240)));
    }
    return out;
}

std::optional<CrashReport> analyse_crash_log(const fs::path& log, const std::vector<ModRef>& mods) {
    auto mtime = file_mtime_ns(log);
    if (!mtime) return std::nullopt;
    auto bytes = read_file(log);
    if (!bytes.ok() || !is_valid_utf8(bytes.value())) return std::nullopt;
    std::vector<LogProblem> errors = keep_crash_candidates(parse_log_problems(bytes.value()));
    CrashReport report;
    report.log_mtime_ns = *mtime;
    report.error_count = errors.size();
    report.suspects = match_mods_in_log_errors(mods, errors);
    if (report.suspects.empty()) return std::nullopt;
    report.error_lines = collect_error_lines(errors, 5);
    return report;
}

std::optional<CrashReport> scan_crash_log(const Profile& profile, const std::vector<ModRef>& mods) {
    fs::path log = profile.path / "BepInEx" / "LogOutput.log";
    auto mtime = file_mtime_ns(log);
    if (!mtime) return std::nullopt;
    auto seen = read_crash_seen(config_dir() / "crash_seen.json");
    auto it = seen.find(profile.id);
    if (it != seen.end() && it->second >= *mtime) return std::nullopt;
    return analyse_crash_log(log, mods);
}

Status mark_crash_seen(std::string_view profile_id, uint64_t log_mtime_ns) {
    fs::path dir = config_dir();
    fs::path file = dir / "crash_seen.json";
    // An unreadable file is kept aside rather than replaced, so the other
    // profiles' dismissed reports are not lost without a trace.
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file(state_lock_path(file)));
    VORDA_TRY(set_aside_if_broken(file, [](std::string_view t) { return parse_crash_seen_json(t).ok(); }));
    auto seen = read_crash_seen(file);
    seen[std::string(profile_id)] = log_mtime_ns;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::from_error_code(ec);
    JsonValue obj = JsonValue::make_object();
    for (const auto& [id, t] : seen) obj.members.emplace_back(id, JsonValue::make_uint(t));
    VORDA_TRY_ASSIGN(std::string text, write_json_text(obj, true, true));
    return write_atomic(file, text, false);
}

}  // namespace vorda
