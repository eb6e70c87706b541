#include "cfgfiles/cfgfiles.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

ConfigFileKind kind_of(const fs::path& p) {
    std::string ext = ascii_lower(p.extension().string());
    if (ext == ".cfg") return ConfigFileKind::Cfg;
    if (ext == ".json") return ConfigFileKind::Json;
    return ConfigFileKind::Other;
}

// "1.2.3" of "v1.2.3", "V1.2" or "1.2": digits and dots only, one digit at least.
std::optional<std::string> version_word(std::string_view word) {
    if (!word.empty() && (word[0] == 'v' || word[0] == 'V')) word.remove_prefix(1);
    bool digits = std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    bool only = std::all_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
    if (word.empty() || !digits || !only) return std::nullopt;
    return std::string(word);
}

// Splits "Name v1.2.3" into the name and the version, when the last word is one.
std::pair<std::string, std::optional<std::string>> name_and_version(std::string_view text) {
    text = trim_unicode(text);
    size_t blank = text.rfind(' ');
    if (blank != std::string_view::npos)
        if (auto v = version_word(text.substr(blank + 1))) return {trimmed(text.substr(0, blank)), v};
    return {std::string(text), std::nullopt};
}

constexpr std::string_view kCreatedByThePlugin = "## Settings file was created by the plugin ";
constexpr std::string_view kCreatedByPlugin = "## Settings file was created by plugin ";
constexpr std::string_view kPluginGuid = "## Plugin GUID: ";

// The header's own lines, which describe no setting.
bool is_header_comment(std::string_view after_hashes) {
    return starts_with(after_hashes, "Settings file was created by the plugin") ||
           starts_with(after_hashes, "Settings file was created by plugin");
}

// The plugin named in the header lines written by BepInEx, within the first 10 lines.
void read_cfg_header(const fs::path& p, ConfigFileEntry& e) {
    auto text = read_mod_config_file(p);
    std::string_view t = text.ok() ? std::string_view(*text) : std::string_view();
    auto lines = split_lines(t);
    bool named = false;
    for (size_t i = 0; i < lines.size() && i < 10; ++i) {
        std::string_view line = lines[i];
        if (!e.plugin_id && starts_with(line, kPluginGuid)) {
            std::string id = trimmed(line.substr(kPluginGuid.size()));
            if (!id.empty()) e.plugin_id = id;
            continue;
        }
        if (named) continue;
        if (starts_with(line, kCreatedByPlugin) && line.size() > kCreatedByPlugin.size()) {
            auto [name, version] = name_and_version(line.substr(kCreatedByPlugin.size()));
            e.plugin = name;
            e.plugin_version = version;
            named = true;
            continue;
        }
        if (line.size() <= 42 || !starts_with(line, kCreatedByThePlugin)) continue;
        named = true;
        std::string rest = trimmed(line.substr(kCreatedByThePlugin.size()));
        size_t open = rest.rfind('(');
        size_t close = rest.rfind(')');
        if (open == std::string::npos) {
            e.plugin = rest;
        } else if (close != std::string::npos && open < close) {
            e.plugin = trimmed(std::string_view(rest).substr(0, open));
            // "Some.Id v1.2.3" or "Some.Id 1.2": the version is not part of the id.
            auto [id, version] = name_and_version(std::string_view(rest).substr(open + 1, close - open - 1));
            e.plugin_id = id;
            e.plugin_version = version;
        } else {
            // The last ")" stands before the last "(": no id can be told apart.
            e.plugin = rest;
        }
    }
}

}  // namespace

std::vector<ConfigFileEntry> list_mod_config_files(const fs::path& profile) {
    const fs::path root = profile / "BepInEx" / "config";
    std::vector<ConfigFileEntry> out;
    std::vector<fs::path> stack{root};
    // Folders by what they are, not by their names: a link may lead to a
    // folder shared between profiles (listed like the profile's own), and a
    // loop of links meets a folder it has been to and stops there.
    std::set<std::pair<dev_t, ino_t>> visited;
    while (!stack.empty()) {
        fs::path dir = stack.back();
        stack.pop_back();
        struct stat dir_st {};
        if (::stat(dir.c_str(), &dir_st) != 0 || !visited.insert({dir_st.st_dev, dir_st.st_ino}).second) continue;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code ec2;
            auto st = it->status(ec2);  // links followed; a broken one or a loop fails here
            if (ec2) continue;
            std::string name = it->path().filename().string();
            if (st.type() == fs::file_type::directory) {
                if (ascii_lower(name) != "cache") stack.push_back(it->path());
                continue;
            }
            if (st.type() != fs::file_type::regular) continue;
            std::string lower = is_valid_utf8(name) ? ascii_lower(name) : std::string();
            if (lower.find(".bak") != std::string::npos || ends_with(lower, ".tmp")) continue;
            ConfigFileEntry e;
            e.path = it->path();
            std::string rel = it->path().lexically_relative(root).string();
            std::replace(rel.begin(), rel.end(), '\\', '/');
            e.display_path = "BepInEx/config/" + rel;
            e.kind = kind_of(it->path());
            if (e.kind == ConfigFileKind::Cfg) read_cfg_header(it->path(), e);
            out.push_back(std::move(e));
        }
    }
    std::sort(out.begin(), out.end(),
              [](const ConfigFileEntry& a, const ConfigFileEntry& b) { return a.display_path < b.display_path; });
    return out;
}

bool config_file_matches_mod(const ConfigFileEntry& entry, const ModRef& mod) {
    std::string ns_first = mod.namespace_.substr(0, mod.namespace_.find('-'));
    std::vector<std::string> candidates{to_lower_unicode(mod.name), to_lower_unicode(mod.key()),
                                        to_lower_unicode(mod.full_name()), to_lower_unicode(ns_first + "." + mod.name)};
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    std::vector<std::string> haystacks;
    if (entry.plugin) haystacks.push_back(to_lower_unicode(*entry.plugin));
    if (entry.plugin_id) haystacks.push_back(to_lower_unicode(*entry.plugin_id));
    haystacks.push_back(to_lower_unicode(lossy_utf8_text(entry.path.filename().string())));
    haystacks.push_back(to_lower_unicode(entry.display_path));
    for (const auto& c : candidates)
        for (const auto& h : haystacks)
            if (h.find(c) != std::string::npos) return true;
    // The header's plugin name and GUID as BepInEx 5 writes them differ from
    // the package's name in case, blanks, "_" and "-" only.
    const std::string name = fold_plugin_name(mod.name);
    if (name.empty()) return false;
    for (const std::optional<std::string>& header : {entry.plugin, entry.plugin_id})
        if (header && fold_plugin_name(*header).find(name) != std::string::npos) return true;
    return false;
}

const ModPlugins* config_file_plugin_mod(const ConfigFileEntry& entry, const PluginIndex& index) {
    if (index.empty()) return nullptr;
    std::string stem = lossy_utf8_text(entry.path.filename().string());
    if (ascii_lower(stem).ends_with(".cfg")) stem.resize(stem.size() - 4);
    if (const ModPlugins* m = index.by_guid(stem)) return m;
    if (entry.plugin_id)
        if (const ModPlugins* m = index.by_guid(*entry.plugin_id)) return m;
    if (entry.plugin)
        if (const ModPlugins* m = index.by_name(*entry.plugin)) return m;
    return nullptr;
}

bool config_file_matches_mod(const ConfigFileEntry& entry, const ModRef& mod, const PluginIndex* index) {
    if (index)
        if (const ModPlugins* m = config_file_plugin_mod(entry, *index)) return m->mod.key() == mod.key();
    return config_file_matches_mod(entry, mod);
}

Result<std::string> read_mod_config_file(const fs::path& path) {
    VORDA_TRY_ASSIGN(OutsideText file, read_mod_config_text(path));
    return std::move(file.text);
}

Result<OutsideText> read_mod_config_text(const fs::path& path) {
    VORDA_TRY_ASSIGN(std::string bytes, read_file(path));
    return decode_outside_text(bytes, NotUtf8::Windows1252);
}

std::vector<CfgEntry> parse_bepinex_cfg(std::string_view text) {
    std::vector<CfgEntry> out;
    std::string section;
    std::vector<std::string> description;
    std::optional<std::string> type, def;
    std::vector<std::string> acceptable;
    auto lines = split_lines(text);
    for (size_t idx = 0; idx < lines.size(); ++idx) {
        std::string_view line = trim_unicode(lines[idx]);
        if (line.empty()) continue;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        if (starts_with(line, "## ")) {
            std::string_view rest = line.substr(3);
            // The header's lines above the first setting describe the file.
            bool header = is_header_comment(rest) || (out.empty() && section.empty() && starts_with(line, kPluginGuid));
            if (!header) description.emplace_back(rest);
            continue;
        }
        if (starts_with(line, "# Setting type: ")) {
            type = trimmed(line.substr(16));
            continue;
        }
        if (starts_with(line, "# Default value: ")) {
            def = trimmed(line.substr(17));
            continue;
        }
        if (starts_with(line, "# Acceptable values: ")) {
            acceptable.clear();
            std::string_view rest = line.substr(21);
            size_t start = 0;
            for (;;) {
                size_t p = rest.find(", ", start);
                std::string piece = trimmed(rest.substr(start, p == std::string_view::npos ? rest.npos : p - start));
                if (!piece.empty()) acceptable.push_back(std::move(piece));
                if (p == std::string_view::npos) break;
                start = p + 2;
            }
            continue;
        }
        if (line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        CfgEntry e;
        e.section = section;
        e.key = trimmed(line.substr(0, eq));
        e.value = trimmed(line.substr(eq + 1));
        for (size_t i = 0; i < description.size(); ++i) {
            if (i) e.description += "\n";
            e.description += description[i];
        }
        e.setting_type = type;
        e.default_value = def;
        e.acceptable_values = acceptable;
        e.line_index = idx;
        out.push_back(std::move(e));
        description.clear();
        type.reset();
        def.reset();
        acceptable.clear();
    }
    return out;
}

std::string apply_cfg_edits(std::string_view text, const std::vector<std::pair<size_t, std::string>>& edits) {
    // Each line as split_lines numbers it, with its own line end kept apart.
    struct Line {
        std::string text;
        std::string_view end;
    };
    std::vector<Line> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        size_t stop = nl == std::string_view::npos ? text.size() : nl;
        size_t content = stop > start && text[stop - 1] == '\r' ? stop - 1 : stop;
        size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
        lines.push_back(Line{std::string(text.substr(start, content - start)), text.substr(content, next - content)});
        start = next;
    }
    for (const auto& [idx, value] : edits) {
        if (idx >= lines.size()) continue;
        std::string& line = lines[idx].text;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        line = std::string(trim_end_unicode(std::string_view(line).substr(0, eq))) + " = " + value;
    }
    std::string out;
    out.reserve(text.size() + 64);
    for (const Line& l : lines) {
        out += l.text;
        out += l.end;
    }
    return out;
}

std::optional<std::string> json_syntax_error(std::string_view text) {
    auto doc = parse_json_document(text);
    if (doc.ok()) return std::nullopt;
    return doc.error().full();
}

namespace {

// Of a key given twice, the last value stays (at its first place; the writer sorts anyway).
JsonValue without_repeated_keys(const JsonValue& v) {
    JsonValue out = v;
    if (v.is_array()) {
        for (auto& item : out.items) item = without_repeated_keys(item);
    } else if (v.is_object()) {
        out.members.clear();
        for (const auto& [k, value] : v.members) {
            auto it = std::find_if(out.members.begin(), out.members.end(), [&](const auto& m) { return m.first == k; });
            if (it != out.members.end()) it->second = without_repeated_keys(value);
            else out.members.emplace_back(k, without_repeated_keys(value));
        }
    }
    return out;
}

}  // namespace

Result<std::string> reformat_json(std::string_view text) {
    auto doc = parse_json_document(text);
    if (!doc.ok()) return Error(fmt::format("Not valid JSON: {}", doc.error().full()));
    return write_json(without_repeated_keys(*doc), true, true);
}

fs::path config_backup_path(const fs::path& path, std::string_view stamp) {
    std::string name = path.filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "config";
    return path.parent_path() / fmt::format("{}.bak-{}", name, stamp);
}

Result<ConfigFileSave> write_mod_config_file(const fs::path& path, std::string_view content) {
    fs::path first = config_backup_path(path, format_local(local_now(), "%Y%m%d-%H%M%S"));
    std::error_code ec;
    // Through a link: the file it leads to is the one there is.
    const bool existed = fs::exists(fs::status(path, ec));
    // The file is written back in the encoding, BOM and line ends it has; an
    // edit that encoding cannot hold is refused before anything is written.
    TextForm form;
    std::optional<std::string> now;
    if (existed) {
        auto bytes = read_file(path);
        if (bytes.ok()) {
            form = decode_outside_text(*bytes, NotUtf8::Windows1252).form;
            now = std::move(bytes).value();
        }
    }
    auto encoded = encode_outside_text(content, form);
    if (!encoded.ok()) return encoded.take_error().context(fmt::format("Cannot write: {}", path_display(path)));
    if (existed) {
        // A save that changes nothing puts nothing at risk: no backup, no write.
        if (now && *now == *encoded) return ConfigFileSave::Unchanged;
        // An earlier backup is never replaced and none is removed: two saves
        // within one second, or a clock set back onto a time already used,
        // take the next free "-N" name.
        fs::path backup = first;
        for (unsigned n = 1;; ++n) {
            ec.clear();
            if (fs::exists(fs::symlink_status(backup, ec))) {
                backup = fs::path(first.string() + "-" + std::to_string(n));
                continue;
            }
            fs::copy_file(path, backup, fs::copy_options::none, ec);
            if (ec == std::errc::file_exists) {
                backup = fs::path(first.string() + "-" + std::to_string(n));
                continue;
            }
            break;
        }
        if (ec) return io_error("Cannot back up: {}", backup, ec);
    }
    // A file kept behind a link (shared between profiles) stays shared: the
    // file the link leads to is replaced in its own folder.
    Status s = write_atomic_through_link(path, *encoded, false);
    if (!s.ok()) {
        // The writer names the path already; keep the one message the editor shows.
        std::string full = s.error().full();
        std::string prefix = fmt::format("Cannot write: {}", path_display(path));
        if (full.rfind(prefix, 0) == 0) return s.take_error();
        return s.take_error().context(prefix);
    }
    return existed ? ConfigFileSave::BackedUp : ConfigFileSave::Created;
}

}  // namespace vorda
