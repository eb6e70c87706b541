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

#include "diagnostics/diagnostics.hpp"
#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/pread_exact.hpp"
#include "lib/unique_fd.hpp"
#include "ts/fetch.hpp"

namespace vorda {

namespace fs = std::filesystem;

std::optional<uint64_t> file_mtime_ns(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

Result<std::map<std::string, uint64_t>> parse_crash_seen_json(std::string_view bytes) {
    // The document as written, repeats kept: a profile named twice is a damaged file.
    auto doc = parse_json_document(bytes);
    if (!doc.ok()) return std::move(doc).error();
    const JsonValue& v = doc.value();
    if (auto root = ObjectReader::open(v, "a map"); !root.ok()) return root.take_error();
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

namespace {

// Lines kept after a problem line (a stack trace), and the length kept of each.
constexpr size_t kMaxTraceLines = 200;
constexpr size_t kMaxTraceLineChars = 1000;

bool is_time_char(char c) {
    return (c >= '0' && c <= '9') || c == ':' || c == '.' || c == ',' || c == '-' || c == '/' || c == ' ' || c == 'T';
}

// The length of a leading "[02:06:10.1817735]" and the blanks after it, as a
// logging mod writes before BepInEx's own header; 0 when the line has none.
// The text between the brackets is a clock time (perhaps after a date): digits
// and ":" at least, and nothing but digits and date and time separators.
size_t leading_time_length(std::string_view line) {
    if (line.size() < 2 || line[0] != '[' || line[1] < '0' || line[1] > '9') return 0;
    size_t close = line.find(']');
    if (close == std::string_view::npos || close > 40) return 0;
    std::string_view inside = line.substr(1, close - 1);
    if (inside.find(':') == std::string_view::npos || !std::all_of(inside.begin(), inside.end(), is_time_char))
        return 0;
    size_t end = close + 1;
    while (end < line.size() && (line[end] == ' ' || line[end] == '\t')) ++end;
    return end;
}

bool opens_a_header(std::string_view line) { return !line.empty() && line.front() == '['; }

}  // namespace

std::optional<LogProblem> parse_log_problem_line(std::string_view line) {
    std::string_view time;
    if (size_t skip = leading_time_length(line)) {
        time = trim_unicode(line.substr(1, line.find(']') - 1));
        line.remove_prefix(skip);
    }
    if (!opens_a_header(line)) return std::nullopt;
    size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view header = trim_unicode(line.substr(1, close - 1));
    size_t colon = header.find(':');
    std::string_view level = trim_unicode(header.substr(0, colon));
    std::string_view source = colon == std::string_view::npos ? std::string_view() : trim_unicode(header.substr(colon + 1));
    std::string lower = ascii_lower(level);
    bool known = level == "E" || level == "W" || level == "Error" || level == "Warning" || level == "Fatal" ||
                 lower == "error" || lower == "warning";
    if (!known) return std::nullopt;
    return LogProblem{std::string(level), std::string(source), std::string(trim_unicode(line.substr(close + 1))), {},
                      std::string(time)};
}

std::string format_log_problem(const LogProblem& p, size_t max_message_chars) {
    std::string message = truncate_chars(p.message, max_message_chars);
    if (p.time.empty()) return fmt::format("[{}: {}] {}", p.level, p.source, message);
    return fmt::format("[{}] [{}: {}] {}", p.time, p.level, p.source, message);
}

namespace {

void add_trace_line(LogProblem& p, std::string_view line) {
    std::string_view t = trim_unicode(line);
    if (t.empty() || p.trace.size() >= kMaxTraceLines) return;
    p.trace.push_back(t.size() <= kMaxTraceLineChars ? std::string(t) : truncate_chars(t, kMaxTraceLineChars));
}

// Calls f with each line of the text (the line feed and a carriage return
// before it removed); the empty rest after a final line feed is no line.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

}  // namespace

std::vector<LogProblem> parse_log_problems(std::string_view text) {
    std::vector<LogProblem> out;
    bool open = false;
    for_each_line(text, [&](std::string_view line) {
        if (opens_a_header(line)) {
            auto p = parse_log_problem_line(line);
            open = p.has_value();
            if (p) out.push_back(std::move(*p));
        } else if (open) {
            add_trace_line(out.back(), line);
        }
    });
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

std::string format_error_line(const LogProblem& p) { return format_log_problem(p, 240); }

bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (!word(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

std::string_view first_word(std::string_view s) {
    size_t end = s.find_first_of(" \t");
    return s.substr(0, end);
}

// The method a stack frame or a Harmony "Error while running" line names,
// as written: "EnemySoundFixes.Patches.GeneralPatches.Postfix" of "  at
// EnemySoundFixes.Patches.GeneralPatches.Postfix () [0x00000] in <abc>:0",
// "StartOfRound.DMD<StartOfRound::Update>" of "(wrapper dynamic-method)
// StartOfRound.DMD<StartOfRound::Update>(StartOfRound)", "Ns.Type:Method" of
// Unity's "Ns.Type:Method (args)", "EnemySoundFixes.Patches.GeneralPatches::
// Postfix" of "... static void EnemySoundFixes.Patches.GeneralPatches::
// Postfix()". Only a dotted or ":" name is one.
std::optional<std::string_view> dotnet_frame_method(std::string_view line) {
    std::string_view s = trim_unicode(line);
    constexpr std::string_view kRunning = "Error while running ";
    if (size_t at = s.find(kRunning); at != std::string_view::npos) {
        s = s.substr(at + kRunning.size());
        // Modifiers and the return type come first; the method is the word
        // with "::" or its argument list.
        std::string_view method;
        while (!s.empty()) {
            s = trim_unicode(s);
            std::string_view w = first_word(s);
            if (w.empty()) break;
            if (w.find("::") != std::string_view::npos || w.find('(') != std::string_view::npos) {
                method = w;
                break;
            }
            s.remove_prefix(w.size());
        }
        s = method;
    } else {
        if (s.starts_with("at ")) s = trim_unicode(s.substr(3));
        if (s.starts_with("(wrapper ")) {
            size_t close = s.find(") ");
            if (close == std::string_view::npos) return std::nullopt;
            s = trim_unicode(s.substr(close + 2));
        }
        s = first_word(s);
    }
    s = s.substr(0, s.find('('));
    if (s.empty() || s.find_first_of(".:") == std::string_view::npos) return std::nullopt;
    return s;
}

// The first segment of the .NET type of a frame's method: "EnemySoundFixes"
// of "EnemySoundFixes.Patches.GeneralPatches.Postfix".
std::optional<std::string_view> dotnet_type_head(std::string_view line) {
    auto method = dotnet_frame_method(line);
    if (!method) return std::nullopt;
    std::string_view s = *method;
    size_t cut = s.find_first_of(".:<`");
    if (cut == std::string_view::npos || s[cut] == '<' || s[cut] == '`') return std::nullopt;
    std::string_view head = s.substr(0, cut);
    if (!is_identifier(head)) return std::nullopt;
    return head;
}

// "Name" of BepInEx's "[Name 1.2.3]": the version word goes.
std::string_view without_version_word(std::string_view inside) {
    inside = trim_unicode(inside);
    size_t blank = inside.rfind(' ');
    if (blank == std::string_view::npos) return inside;
    std::string_view last = inside.substr(blank + 1);
    if (!last.empty() && last[0] == 'v') last.remove_prefix(1);
    if (!last.empty() && last[0] >= '0' && last[0] <= '9') return trim_unicode(inside.substr(0, blank));
    return inside;
}

// The bracket texts of "Could not load [Name Version]" in a message.
std::vector<std::string_view> not_loaded_plugins(std::string_view message) {
    constexpr std::string_view kCouldNotLoad = "Could not load [";
    std::vector<std::string_view> out;
    for (size_t at = message.find(kCouldNotLoad); at != std::string_view::npos;
         at = message.find(kCouldNotLoad, at + 1)) {
        size_t open = at + kCouldNotLoad.size();
        size_t close = message.find(']', open);
        if (close == std::string_view::npos) break;
        out.push_back(trim_unicode(message.substr(open, close - open)));
    }
    return out;
}

// The plugin names and GUIDs a problem line gives as written: its source,
// the plugin of "Could not load [Name Version]" and of "Plugin: Name".
std::vector<std::string_view> named_plugins(const LogProblem& p) {
    std::vector<std::string_view> out;
    auto add = [&](std::string_view name) {
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    };
    add(p.source);
    for (std::string_view inside : not_loaded_plugins(p.message)) add(without_version_word(inside));
    constexpr std::string_view kPlugin = "Plugin: ";
    for (size_t at = p.message.find(kPlugin); at != std::string::npos; at = p.message.find(kPlugin, at + 1)) {
        std::string_view rest = std::string_view(p.message).substr(at + kPlugin.size());
        rest = rest.substr(0, std::min({rest.find(" - "), rest.find(','), rest.find(';')}));
        add(trim_unicode(rest));
    }
    return out;
}

// The GUIDs of BepInEx's "... because it is incompatible with: a.guid, b.guid"
// or "... missing dependencies: a.guid (v1.2.0 or newer)" lists, after the
// given words.
std::vector<std::string_view> listed_guids(std::string_view message, std::string_view after) {
    std::vector<std::string_view> out;
    size_t at = message.find(after);
    if (at == std::string_view::npos) return out;
    for (std::string_view item : split_to_slices(message.substr(at + after.size()), ',')) {
        item = trim_unicode(item);
        if (size_t paren = item.find(" ("); paren != std::string_view::npos) item = trim_unicode(item.substr(0, paren));
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

constexpr std::string_view kMissingWords = "because it has missing dependencies:";
constexpr std::string_view kIncompatibleWords = "because it is incompatible with:";

// The frames of a problem: the method its message names (a Harmony "Error
// while running" line's), then its stack trace's, top first.
std::vector<std::string_view> frame_methods(const LogProblem& p) {
    std::vector<std::string_view> out;
    if (auto m = dotnet_frame_method(p.message)) out.push_back(*m);
    for (const std::string& line : p.trace)
        if (auto m = dotnet_frame_method(line)) out.push_back(*m);
    return out;
}

using SharedPluginIndex = std::shared_ptr<const PluginIndex>;

// An index the caller keeps alive for the call.
SharedPluginIndex borrowed(const PluginIndex* index) {
    return index ? SharedPluginIndex(index, [](const PluginIndex*) {}) : nullptr;
}

bool same_index(const SharedPluginIndex& a, const SharedPluginIndex& b) {
    if (!a || !b) return !a && !b;
    return a == b || *a == *b;
}

// Counts, for each enabled mod, the error lines that name it. The plugin
// index (the GUIDs, names and namespaces the mods' assemblies declare)
// decides where it knows the name; where it knows nothing, names are
// compared as fold_plugin_name folds them.
class ModMatchCounter {
public:
    ModMatchCounter(const std::vector<ModRef>& mods, SharedPluginIndex index) : index_(std::move(index)) {
        for (const auto& m : mods) {
            if (!m.enabled) continue;
            entries_.push_back(Entry{m,
                                     {
                                         to_lower_unicode(fmt::format("{}-{}-{}", m.namespace_, m.name, m.version)),
                                         to_lower_unicode(fmt::format("{}-{}", m.namespace_, m.name)),
                                         to_lower_unicode(fmt::format("{}.dll", m.name)),
                                         to_lower_unicode(fmt::format("{}.{}", m.namespace_, m.name)),
                                     },
                                     fold_plugin_name(m.name),
                                     0});
        }
    }

    void add(const LogProblem& e) {
        if (entries_.empty()) return;
        std::vector<bool> named(entries_.size(), false);
        // The ids and file names are looked for in the line itself.
        const std::string text = to_lower_unicode(e.source + " " + e.message);
        for (size_t i = 0; i < entries_.size(); ++i)
            named[i] = std::any_of(entries_[i].keys.begin(), entries_[i].keys.end(),
                                   [&](const std::string& k) { return text.find(k) != std::string::npos; });
        std::vector<std::string> folded;
        for (std::string_view name : named_plugins(e)) {
            if (const ModPlugins* m = known(name)) name_mod(named, m->mod);
            else folded.push_back(fold_plugin_name(name));
        }
        for (std::string_view guid : listed_guids(e.message, kIncompatibleWords))
            if (const ModPlugins* m = index_ ? index_->by_guid(guid) : nullptr) name_mod(named, m->mod);
        // The trace: the mod whose code is the top-most frame of any
        // installed plugin, and it alone; the hooks below called it. A frame
        // the index knows nothing of is the mod's whose name its type's
        // first segment is.
        for (std::string_view frame : frame_methods(e)) {
            if (const ModPlugins* m = index_ ? index_->by_type(frame) : nullptr) {
                name_mod(named, m->mod);
                break;
            }
            auto head = dotnet_type_head(frame);
            if (!head) continue;
            const std::string folded_head = fold_plugin_name(*head);
            auto it = std::find_if(entries_.begin(), entries_.end(),
                                   [&](const Entry& x) { return !x.folded_name.empty() && x.folded_name == folded_head; });
            if (it == entries_.end()) continue;
            named[static_cast<size_t>(it - entries_.begin())] = true;
            break;
        }
        for (size_t i = 0; i < entries_.size(); ++i) {
            const std::string& name = entries_[i].folded_name;
            if (!named[i] && !name.empty() && std::find(folded.begin(), folded.end(), name) != folded.end())
                named[i] = true;
            if (named[i]) ++entries_[i].count;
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
        std::string folded_name;
        uint64_t count = 0;
    };

    // The mod whose plugin has this GUID or name.
    const ModPlugins* known(std::string_view name) const {
        if (!index_) return nullptr;
        if (const ModPlugins* m = index_->by_guid(name)) return m;
        return index_->by_name(name);
    }

    void name_mod(std::vector<bool>& named, const ModRef& mod) const {
        for (size_t i = 0; i < entries_.size(); ++i)
            if (entries_[i].mod == mod) named[i] = true;
    }

    SharedPluginIndex index_;
    std::vector<Entry> entries_;
};

// The dependencies of BepInEx's "Could not load [Name Version] because it has
// missing dependencies: a.guid, b.guid (v1.2.0 or newer)" lines, once each in
// log order. One that an enabled mod of the profile provides with no version
// asked for is left out: it has been installed since.
class MissingDependencyList {
public:
    MissingDependencyList(const std::vector<ModRef>& mods, SharedPluginIndex index) : index_(std::move(index)) {
        for (const ModRef& m : mods) {
            if (!m.enabled) continue;
            installed_.push_back(fold_plugin_name(m.name));
            installed_.push_back(fold_plugin_name(m.namespace_ + "." + m.name));
        }
    }

    void add(const LogProblem& e) {
        std::string_view message = e.message;
        size_t at = message.find(kMissingWords);
        if (at == std::string_view::npos) return;
        auto plugins = not_loaded_plugins(message.substr(0, at));
        std::string plugin = plugins.empty() ? std::string() : std::string(plugins.back());
        for (std::string_view item : split_to_slices(message.substr(at + kMissingWords.size()), ',')) {
            item = trim_unicode(item);
            bool versioned = false;
            if (size_t paren = item.find(" ("); paren != std::string_view::npos) {
                item = trim_unicode(item.substr(0, paren));
                versioned = true;
            }
            if (item.empty() || list_.size() >= kMaxListed) continue;
            const ModPlugins* provider = index_ ? index_->by_guid(item) : nullptr;
            if (!versioned && (provider ? provider->mod.enabled : provided(item))) continue;
            if (std::any_of(list_.begin(), list_.end(),
                            [&](const MissingDependency& d) { return d.dependency == item; }))
                continue;
            MissingDependency d{plugin, std::string(item), std::nullopt, {}};
            if (provider) d.provider = provider->mod;
            else if (auto package = index_ ? index_->package_for(item) : std::nullopt) {
                d.package = std::move(package->package);
                d.package_confirmed = package->confirmed;
            }
            list_.push_back(std::move(d));
        }
    }

    const std::vector<MissingDependency>& list() const { return list_; }

private:
    static constexpr size_t kMaxListed = 10;

    bool provided(std::string_view guid) const {
        std::string whole = fold_plugin_name(guid);
        size_t dot = guid.rfind('.');
        std::string last = fold_plugin_name(dot == std::string_view::npos ? guid : guid.substr(dot + 1));
        return std::any_of(installed_.begin(), installed_.end(),
                           [&](const std::string& n) { return !n.empty() && (n == whole || n == last); });
    }

    SharedPluginIndex index_;
    std::vector<std::string> installed_;
    std::vector<MissingDependency> list_;
};

// What a report needs from the error lines read so far. An error line is
// counted for the mods once the lines of its stack trace are all read: at the
// next header line, or when the report is made.
struct ErrorTally {
    ErrorTally(const std::vector<ModRef>& mods, const SharedPluginIndex& index)
        : counter(mods, index), missing(mods, index) {}

    // Whole lines only: a line cut at the end of a read is added once complete.
    void add_lines(std::string_view text) {
        for_each_line(text, [&](std::string_view line) {
            if (opens_a_header(line)) {
                close();
                auto p = parse_log_problem_line(line);
                if (!p || !is_error_level_word(*p)) return;
                ++error_count;
                if (error_lines.size() < 5) error_lines.push_back(format_error_line(*p));
                open = std::move(*p);
            } else if (open) {
                add_trace_line(*open, line);
            }
        });
    }

    void close() {
        if (!open) return;
        counter.add(*open);
        missing.add(*open);
        open.reset();
    }

    uint64_t error_count = 0;
    std::vector<std::string> error_lines;
    ModMatchCounter counter;
    MissingDependencyList missing;
    std::optional<LogProblem> open;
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
                                                                   const std::vector<LogProblem>& errors,
                                                                   const PluginIndex* index) {
    ModMatchCounter counter(mods, borrowed(index));
    for (const auto& e : errors) counter.add(e);
    return counter.suspects();
}

std::vector<MissingDependency> missing_dependencies_in_log_errors(const std::vector<ModRef>& mods,
                                                                  const std::vector<LogProblem>& errors,
                                                                  const PluginIndex* index) {
    MissingDependencyList missing(mods, borrowed(index));
    for (const auto& e : errors) missing.add(e);
    return missing.list();
}

std::vector<std::string> collect_error_lines(const std::vector<LogProblem>& problems, size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < problems.size() && i < n; ++i) out.push_back(format_error_line(problems[i]));
    return out;
}

void name_packages_by_search(const TsClient& client, std::vector<MissingDependency>& missing) {
    for (MissingDependency& d : missing) {
        if (d.provider || !d.package.empty()) continue;
        const std::string_view guid = d.dependency;
        const size_t dot = guid.rfind('.');
        const std::string_view last = dot == std::string_view::npos ? guid : guid.substr(dot + 1);
        const std::string folded_last = fold_plugin_name(last);
        const std::string folded_whole = fold_plugin_name(guid);
        // Only a plugin name leaves the machine, never other text of the log.
        const bool name_like = !last.empty() && last.size() <= 64 && std::all_of(last.begin(), last.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
        if (folded_last.empty() || !name_like) continue;
        ListQuery q;
        q.search = std::string(last);
        q.ordering = ListOrdering::MostDownloaded;
        auto page = list_packages(client, q);
        if (!page.ok()) continue;
        // Deprecated packages are not asked for.
        std::optional<ModRef> found;
        bool several = false;
        for (const ListItem& item : page->items) {
            if (fold_plugin_name(item.name) != folded_last &&
                fold_plugin_name(item.namespace_ + "." + item.name) != folded_whole)
                continue;
            auto version = version_from_icon_name(item);
            if (!version) continue;
            ModRef ref = new_mod_ref(item.namespace_, item.name, *version);
            if (!is_valid_ts_name(ref)) continue;
            if (found && found->key() != ref.key()) several = true;
            else found = ref;
        }
        if (!found || several) continue;
        d.package = found->full_name();
        d.package_from_search = true;
    }
}

struct CrashLogReader::State {
    struct Followed {
        Followed(dev_t d, ino_t i, const std::vector<ModRef>& m, SharedPluginIndex x)
            : dev(d), ino(i), mods(m), index(x), tally(m, x) {}
        dev_t dev;
        ino_t ino;
        std::vector<ModRef> mods;
        SharedPluginIndex index;
        // Bytes taken into the tally: whole lines, up to and including a line feed.
        uint64_t offset = 0;
        std::string head;    // the first bytes of those
        std::string before;  // the last bytes of those
        ErrorTally tally;
    };

    bool read_at(int fd, uint64_t pos, size_t n, std::string& out) {
        uint64_t counted = 0;
        bool whole = pread_exact(fd, pos, n, out, counted);
        bytes_read += counted;
        return whole;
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
        // Whole lines: no character is cut, so each bad byte is replaced as
        // in a reading of the whole log.
        f.tally.add_lines(log_text_from_bytes(lines));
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

std::optional<CrashReport> CrashLogReader::analyse(const fs::path& log, const std::vector<ModRef>& mods,
                                                   SharedPluginIndex index) {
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
    auto report_of = [&](ErrorTally& tally) -> std::optional<CrashReport> {
        tally.close();
        CrashReport report;
        report.log_mtime_ns = *mtime;
        report.error_count = tally.error_count;
        report.suspects = tally.counter.suspects();
        if (report.suspects.empty()) return std::nullopt;
        report.missing_dependencies = tally.missing.list();
        report.error_lines = std::move(tally.error_lines);
        return report;
    };
    // A log in UTF-16 (rewritten by a Windows tool) cannot be followed by the
    // bytes of its line feeds: it is read whole each time, as one text.
    char bom[2];
    if (::pread(fd.get(), bom, 2, 0) == 2 && (std::string_view(bom, 2) == "\xFF\xFE" || std::string_view(bom, 2) == "\xFE\xFF")) {
        st.logs.erase(key);
        auto bytes = read_file(log);
        if (!bytes.ok()) return std::nullopt;
        st.bytes_read += bytes->size();
        ErrorTally tally(mods, index);
        tally.add_lines(log_text_from_bytes(*bytes));
        return report_of(tally);
    }

    auto it = st.logs.find(key);
    bool resume = it != st.logs.end() && it->second.dev == info.st_dev && it->second.ino == info.st_ino &&
                  static_cast<uint64_t>(info.st_size) >= it->second.offset && it->second.mods == mods &&
                  same_index(it->second.index, index) &&
                  st.still_the_same(fd.get(), it->second);
    if (!resume) {
        if (it != st.logs.end()) st.logs.erase(it);
        if (st.logs.size() >= kMaxFollowed) st.logs.clear();
        it = st.logs.emplace(key, State::Followed(info.st_dev, info.st_ino, mods, index)).first;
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

    ErrorTally tally = f.tally;
    tally.add_lines(log_text_from_bytes(pending));
    return report_of(tally);
}

std::optional<CrashReport> analyse_crash_log(const fs::path& log, const std::vector<ModRef>& mods,
                                             const PluginIndex* index) {
    CrashLogReader reader;
    return reader.analyse(log, mods, borrowed(index));
}

std::optional<CrashReport> scan_crash_log(const Profile& profile, const std::vector<ModRef>& mods) {
    fs::path log = profile.path / "BepInEx" / "LogOutput.log";
    auto mtime = file_mtime_ns(log);
    if (!mtime) return std::nullopt;
    auto seen = read_crash_seen(config_dir() / "crash_seen.json");
    auto it = seen.find(profile.id);
    if (it != seen.end() && it->second >= *mtime) return std::nullopt;
    static CrashLogReader reader;
    return reader.analyse(log, mods, std::make_shared<const PluginIndex>(index_profile_plugins(profile.path, mods)));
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
    now.report = st.reader.analyse(log, *mods,
                                   std::make_shared<const PluginIndex>(index_profile_plugins(profile.path, *mods)));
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
