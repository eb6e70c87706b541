/*
 * Works out which plugins, namespaces and dependencies a profile's mods declare, and answers
 * lookups over the result. index_profile_plugins walks the mod folders, takes each assembly's
 * answer from the cache while its stamp is the same and reads the file otherwise, then does the
 * same for the downloaded archives of dependencies that are not installed. The new set of answers
 * replaces the old cache once the walk is over. PluginIndex holds the two finished lists, and its
 * lookups return pointers into them, so such a pointer lasts no longer than the index it came
 * from.
 */
#include "mods/plugin_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/pread_exact.hpp"
#include "lib/unique_fd.hpp"
#include "mods/mods.hpp"
#include "ts/download.hpp"
#include "ts/mod_folders.hpp"
#include "ts/version_order.hpp"
#include "ts/zip_read.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// The PE headers of an assembly lie in its first bytes.
constexpr size_t kHeadBytes = 4096;
// Also the limit for the CLI header: a file where it is not found within these 64 KiB counts as no
// assembly.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Assemblies looked at per mod, and folder depth below a mod's folder.
constexpr size_t kMaxFilesPerMod = 2000;
// Files directly in the mod's folder have depth 0, so a file eight folders down is still listed
// and a ninth folder is not entered.
constexpr int kMaxDepth = 8;
// parse_cache refuses a text with any other first line. Change it whenever the line format or the
// meaning of a stored answer changes, or old answers are taken for new ones.
constexpr std::string_view kCacheHeader = "vorda plugin index 2";
// A downloaded archive's assemblies: entries looked at, and the size of one read.
constexpr uint64_t kMaxZipEntries = 4000;
// Holds for the size the archive lists and again for the bytes that really unpack.
constexpr uint64_t kMaxZipAssemblyBytes = 128ull << 20;

// Neither list has to be sorted beforehand: {"B"} with {"B", "A"} added gives {"A", "B"}.
// std::unique drops only neighbouring duplicates, so the sort must come first.
void add_sorted(std::vector<std::string>& into, const std::vector<std::string>& more) {
    into.insert(into.end(), more.begin(), more.end());
    std::sort(into.begin(), into.end());
    into.erase(std::unique(into.begin(), into.end()), into.end());
}

// Takes a bare file name, since the prefix test looks at its first letters; callers cut the
// folders off before. "Foo.DLL.old" passes, "MMHOOK_Foo.dll" does not.
bool is_assembly_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    // MonoMod's generated hook assemblies define the game's types again
    // under "On" and "IL": a frame there is no mod's own code.
    if (lower.starts_with("mmhook_")) return false;
    return lower.ends_with(".dll") || lower.ends_with(".dll.old");
}

// One assembly's answer: none when the file is no readable assembly.
std::optional<AssemblyPlugins> read_assembly_file(const fs::path& path, uint64_t& counted) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link. The type and size come from
    // fstat on the open descriptor, so they describe the very file that is read even if the path
    // is replaced meanwhile.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // The headers lie in the first page as a rule; a file whose CLI header
    // lies further on is read to kMaxHeadBytes.
    std::string head;
    // Starts as a failure, so nothing counts as found until locate_cli_metadata succeeds.
    Result<MetadataSpan> span = Error("");
    for (size_t want : {kHeadBytes, kMaxHeadBytes}) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(size, want));
        // The second round is left out when the first already had the whole file: at 3000 bytes
        // both rounds want 3000. A file of 10000 bytes is tried with 4096 and then with all 10000.
        if (n <= head.size() && !head.empty()) break;
        if (!pread_exact(fd.get(), 0, n, head, counted)) return std::nullopt;
        span = locate_cli_metadata(head, size);
        if (span.ok()) break;
    }
    if (!span.ok()) return std::nullopt;
    std::string metadata;
    // Metadata that ends inside the bytes already read needs no further read: offset 600 and size
    // 2000 end at 2600, within 4096. Otherwise just the metadata range is read, not the whole
    // assembly.
    if (span->offset + span->size <= head.size()) {
        metadata = head.substr(span->offset, span->size);
    } else if (!pread_exact(fd.get(), span->offset, static_cast<size_t>(span->size), metadata, counted)) {
        return std::nullopt;
    }
    auto plugins = read_metadata_plugins(metadata);
    if (!plugins.ok()) return std::nullopt;
    return std::move(plugins).value();
}

// A file that is no assembly is remembered too, with plugins none, so it is not opened again until
// its stamp changes.
struct CachedFile {
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    uint64_t inode = 0;
    std::optional<AssemblyPlugins> plugins;  // none: not an assembly
};

// The identity a cached answer stands for: a file of the same path, size
// and time but another inode was replaced (a copy that kept the time).
struct FileStamp {
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    uint64_t inode = 0;
};

// lstat describes a link itself and not its target. The time is folded into one number of
// nanoseconds: 2 s and 5 ns become 2000000005.
std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct stat info {};
    if (::lstat(p.c_str(), &info) != 0) return std::nullopt;
    return FileStamp{static_cast<uint64_t>(info.st_size),
                     static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<uint64_t>(info.st_mtim.tv_nsec),
                     static_cast<uint64_t>(info.st_ino)};
}

// Tests for equality and not for a later time, so a file put back with an older time is read again
// as well.
bool same_stamp(const CachedFile& c, const FileStamp& s) {
    return c.size == s.size && c.mtime_ns == s.mtime_ns && c.inode == s.inode;
}

// The plugins of every assembly inside a downloaded package archive, as
// one; none when it holds no readable assembly or is no readable archive.
std::optional<AssemblyPlugins> read_zip_plugins(const fs::path& path, uint64_t& counted) {
    // Damage inside the archive costs only the entry it touches: an entry that cannot be listed,
    // opened, unpacked or parsed is skipped and the rest still count.
    auto zip = ZipArchive::open(path);
    if (!zip.ok()) return std::nullopt;
    std::optional<AssemblyPlugins> out;
    // Entries of all kinds use up this limit, not just assemblies.
    const uint64_t n = std::min<uint64_t>(zip->entry_count(), kMaxZipEntries);
    for (uint64_t i = 0; i < n; ++i) {
        auto info = zip->entry(i);
        // This test also bounds the reserve below, which takes the listed size at its word.
        if (!info.ok() || info->size > kMaxZipAssemblyBytes) continue;
        std::string_view name = info->raw_name;
        // Cuts at either kind of slash, as entry names may carry both: "plugins\Foo.dll" becomes
        // "Foo.dll".
        if (size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (!is_assembly_name(name)) continue;
        auto reader = zip->open_entry(i);
        if (!reader.ok()) continue;
        std::string bytes;
        bytes.reserve(static_cast<size_t>(info->size));
        char buf[65536];
        bool whole = true;
        for (;;) {
            auto got = reader->read(buf, sizeof buf);
            // Checked again while unpacking, because an entry can yield more bytes than its listed
            // size. An entry broken off here is dropped whole, never parsed in part.
            if (!got.ok() || bytes.size() + *got > kMaxZipAssemblyBytes) {
                whole = false;
                break;
            }
            if (*got == 0) break;
            bytes.append(buf, *got);
        }
        // Comes before the test of whole, so the bytes of a broken entry are counted too.
        counted += bytes.size();
        if (!whole) continue;
        auto plugins = read_assembly_plugins(bytes);
        if (!plugins.ok()) continue;
        // Made at the first readable assembly. An archive whose assemblies declare no plugin
        // therefore gives an empty answer, which differs from none.
        if (!out) out.emplace();
        out->plugins.insert(out->plugins.end(), plugins->plugins.begin(), plugins->plugins.end());
        add_sorted(out->namespaces, plugins->namespaces);
        add_sorted(out->global_types, plugins->global_types);
    }
    return out;
}

// Tabs, line ends and backslashes in the texts written as "\t", "\n", "\r", "\\".
std::string escaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

// The inverse of escaped. A backslash at the very end or before an unknown letter gives none,
// which makes parse_cache reject the whole text.
std::optional<std::string> unescaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        // Steps onto the letter after the backslash; the loop's own step then passes it.
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

std::optional<uint64_t> number(std::string_view s) {
    // 20 digits are the length of the largest 64-bit value, 18446744073709551615.
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
        // Finds a sum that wrapped round. For 18446744073709551616, v is 1844674407370955161
        // before the last digit, next wraps to 0, and 0 / 10 is not v.
        if (next / 10 != v) return std::nullopt;
        v = next;
    }
    return v;
}

// The folder a cache was made for: a folder made anew at the same path
// (another profile in a removed one's place) has another inode.
struct FolderId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// Follows links, unlike stamp_of: a profile reached through a link is known by the folder it leads
// to.
std::optional<FolderId> folder_id(const fs::path& p) {
    struct stat info {};
    if (::stat(p.c_str(), &info) != 0) return std::nullopt;
    return FolderId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

std::string cache_text(const FolderId& root, const std::map<std::string, CachedFile>& files) {
    std::string out(kCacheHeader);
    out += '\n';
    out += fmt::format("R\t{}\t{}\n", root.dev, root.ino);
    for (const auto& [path, f] : files) {
        out += fmt::format("F\t{}\t{}\t{}\t{}\t{}\n", escaped(path), f.size, f.mtime_ns, f.inode, f.plugins ? 1 : 0);
        // An F line ending in 0 stands alone; parse_cache refuses detail lines after it.
        if (!f.plugins) continue;
        out += fmt::format("A\t{}\n", escaped(f.plugins->assembly));
        for (const DeclaredPlugin& p : f.plugins->plugins) {
            out += fmt::format("P\t{}\t{}\t{}\t{}\n", escaped(p.guid), escaped(p.name), escaped(p.version),
                               escaped(p.type));
            for (const DeclaredDependency& d : p.dependencies)
                out += fmt::format("D\t{}\t{}\t{}\n", escaped(d.guid), d.soft ? 1 : 0, escaped(d.min_version));
            for (const std::string& g : p.incompatibilities) out += fmt::format("I\t{}\n", escaped(g));
        }
        for (const std::string& n : f.plugins->namespaces) out += fmt::format("N\t{}\n", escaped(n));
        for (const std::string& n : f.plugins->global_types) out += fmt::format("G\t{}\n", escaped(n));
    }
    return out;
}

// The cache file's entries; none when it is missing, damaged anywhere or
// made for another folder than `root`.
std::optional<std::map<std::string, CachedFile>> parse_cache(std::string_view text, const FolderId& root) {
    std::map<std::string, CachedFile> out;
    // Where detail lines are added. A map entry stays in place as others are inserted, but a
    // vector may move its elements as it grows, so plugin is set anew after each push_back.
    CachedFile* file = nullptr;
    DeclaredPlugin* plugin = nullptr;
    size_t line_no = 0;
    for (std::string_view line : split_to_slices(text, '\n')) {
        ++line_no;
        if (line_no == 1) {
            if (line != kCacheHeader) return std::nullopt;
            continue;
        }
        if (line_no == 2) {
            auto f = split_to_slices(line, '\t');
            if (f.size() != 3 || f[0] != "R") return std::nullopt;
            auto dev = number(f[1]);
            auto ino = number(f[2]);
            // Without this test a new profile folder at an old path would start from the answers
            // of the old one.
            if (!dev || !ino || FolderId{*dev, *ino} != root) return std::nullopt;
            continue;
        }
        // cache_text ends its last line with a line end, so an empty slice after it is no damage.
        if (line.empty()) continue;
        std::vector<std::string> f;
        // Split first and unescape after; the other way round, a tab inside a plugin's name would
        // become a field border.
        for (std::string_view field : split_to_slices(line, '\t')) {
            auto u = unescaped(field);
            if (!u) return std::nullopt;
            f.push_back(std::move(*u));
        }
        const std::string& kind = f[0];
        // The count includes the kind itself, so an F line has six fields.
        auto want = [&](size_t n) { return f.size() == n; };
        if (kind == "F" && want(6)) {
            auto size = number(f[2]);
            auto mtime = number(f[3]);
            auto inode = number(f[4]);
            if (!size || !mtime || !inode || (f[5] != "0" && f[5] != "1")) return std::nullopt;
            CachedFile c{*size, *mtime, *inode, std::nullopt};
            if (f[5] == "1") c.plugins.emplace();
            // A path that occurs twice keeps its later entry.
            file = &(out[f[1]] = std::move(c));
            plugin = nullptr;
        } else if (!file || !file->plugins) {
            return std::nullopt;
        } else if (kind == "A" && want(2)) {
            file->plugins->assembly = f[1];
        } else if (kind == "P" && want(5)) {
            file->plugins->plugins.push_back(DeclaredPlugin{f[1], f[2], f[3], f[4], {}, {}});
            plugin = &file->plugins->plugins.back();
        } else if (kind == "D" && want(4) && plugin && (f[2] == "0" || f[2] == "1")) {
            plugin->dependencies.push_back(DeclaredDependency{f[1], f[2] == "1", f[3]});
        } else if (kind == "I" && want(2) && plugin) {
            plugin->incompatibilities.push_back(f[1]);
        } else if (kind == "N" && want(2)) {
            file->plugins->namespaces.push_back(f[1]);
        } else if (kind == "G" && want(2)) {
            file->plugins->global_types.push_back(f[1]);
        } else {
            return std::nullopt;
        }
    }
    // A text that stops after its header never had its folder checked.
    if (line_no < 2) return std::nullopt;
    return out;
}

// The assemblies under one folder of a mod, relative to the profile, sorted.
std::vector<std::string> assemblies_under(const fs::path& profile, const std::string& rel_folder) {
    std::vector<std::string> out;
    std::error_code ec;
    const fs::path root = profile / rel_folder;
    // symlink_status does not follow links, so a mod folder that is itself a link gives an empty
    // list, as a missing one does.
    if (!fs::is_directory(fs::symlink_status(root, ec))) return out;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    // Only assemblies found count towards the limit, not other files passed on the way. An error
    // while walking ends the walk and keeps what was found so far.
    for (; !ec && it != end && out.size() < kMaxFilesPerMod; it.increment(ec)) {
        if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
        std::error_code ec2;
        // is_regular_file follows links and is true for a link to a file, hence the second test.
        if (!it->is_regular_file(ec2) || it->is_symlink(ec2)) continue;
        std::string name = it->path().filename().native();
        if (!is_assembly_name(name)) continue;
        std::string rel = rel_folder + "/" + it->path().lexically_relative(root).generic_string();
        out.push_back(std::move(rel));
    }
    // Directory order is not defined; sorting keeps the order of the plugins the same from run to
    // run.
    std::sort(out.begin(), out.end());
    return out;
}

// A single enabled match wins over any number of disabled ones. With none enabled, a disabled mod
// is returned only if it is the sole match; two enabled matches give null, as the choice would be
// a guess.
template <typename Match>
const ModPlugins* only_match(const std::vector<ModPlugins>& mods, Match&& match) {
    const ModPlugins* found = nullptr;
    const ModPlugins* enabled = nullptr;
    size_t count = 0, enabled_count = 0;
    for (const ModPlugins& m : mods) {
        if (!match(m)) continue;
        ++count;
        found = &m;
        if (m.mod.enabled) {
            ++enabled_count;
            enabled = &m;
        }
    }
    if (enabled_count == 1) return enabled;
    if (count == 1) return found;
    return nullptr;
}

}  // namespace

PluginIndex::PluginIndex(std::vector<ModPlugins> mods, std::vector<ModPlugins> downloaded)
    : mods_(std::move(mods)), downloaded_(std::move(downloaded)) {}

const ModPlugins* PluginIndex::by_guid(std::string_view guid) const {
    // An empty GUID would otherwise match a plugin whose own GUID is empty.
    if (guid.empty()) return nullptr;
    return only_match(mods_, [&](const ModPlugins& m) {
        return std::any_of(m.plugins.begin(), m.plugins.end(),
                           [&](const DeclaredPlugin& p) { return ascii_iequals(p.guid, guid); });
    });
}

const ModPlugins* PluginIndex::by_name(std::string_view name) const {
    const std::string folded = fold_plugin_name(name);
    // Tested after folding, because a name that is not empty can still fold to nothing and would
    // then match other names that do.
    if (folded.empty()) return nullptr;
    return only_match(mods_, [&](const ModPlugins& m) {
        return std::any_of(m.plugins.begin(), m.plugins.end(),
                           [&](const DeclaredPlugin& p) { return fold_plugin_name(p.name) == folded; });
    });
}

// Two passes: the first finds the longest cover among all mods, the second picks the mod that
// reaches it. For "A.B.Plugin", a mod with namespace "A" covers 1 letter and one with "A.B" covers
// 3, so the second is chosen. Equal covers are settled by only_match.
const ModPlugins* PluginIndex::by_type(std::string_view type) const {
    // How much of the name the mod's namespace or outer type covers.
    auto covered = [&](const ModPlugins& m) -> size_t {
        size_t best = 0;
        // The dot after the namespace is required, so "A.B" does not cover "A.Bc.Plugin".
        for (const std::string& ns : m.namespaces)
            if (ns.size() > best && type.size() > ns.size() && type.starts_with(ns) && type[ns.size()] == '.')
                best = ns.size();
        // A type outside any namespace may be the whole name or end at a separator: "Patch" covers
        // "Patch+Inner" but not "Patcher".
        for (const std::string& t : m.global_types) {
            if (t.size() <= best || !type.starts_with(t)) continue;
            if (type.size() == t.size() || std::string_view(".+:`<[").find(type[t.size()]) != std::string_view::npos)
                best = t.size();
        }
        return best;
    };
    size_t longest = 0;
    for (const ModPlugins& m : mods_) longest = std::max(longest, covered(m));
    // At a length of 0 all mods would tie, and a lone mod would be returned for a type it has
    // nothing to do with.
    if (longest == 0) return nullptr;
    return only_match(mods_, [&](const ModPlugins& m) { return covered(m) == longest; });
}

const ModPlugins* PluginIndex::of_mod(const ModRef& mod) const {
    const std::string key = mod.key();
    for (const ModPlugins& m : mods_)
        if (m.mod.key() == key) return &m;
    return nullptr;
}

namespace {

bool declares_guid(const ModPlugins& m, std::string_view guid) {
    return std::any_of(m.plugins.begin(), m.plugins.end(),
                       [&](const DeclaredPlugin& p) { return ascii_iequals(p.guid, guid); });
}

bool depends_on_guid(const ModPlugins& m, std::string_view guid) {
    for (const DeclaredPlugin& p : m.plugins)
        for (const DeclaredDependency& d : p.dependencies)
            if (ascii_iequals(d.guid, guid)) return true;
    return false;
}

}  // namespace

std::optional<PackageForGuid> PluginIndex::package_for(std::string_view guid) const {
    if (guid.empty()) return std::nullopt;
    // The packages the manifests depend on that are not installed, those
    // of the mods that need the GUID first.
    std::vector<std::pair<std::string, ModRef>> candidates;
    // Two rounds over the same mods set the order of the candidates, and both searches below take
    // the first that fits.
    for (bool needing : {true, false}) {
        for (const ModPlugins& m : mods_) {
            if (depends_on_guid(m, guid) != needing) continue;
            for (const std::string& dep : m.dependencies) {
                auto ref = parse_full_name(dep);
                // of_mod leaves versions aside, so a package installed in another version than the
                // manifest asks for is no candidate.
                if (!ref || of_mod(*ref)) continue;
                if (std::none_of(candidates.begin(), candidates.end(),
                                 [&](const auto& c) { return c.second.key() == ref->key(); }))
                    candidates.emplace_back(dep, *ref);
            }
        }
    }
    auto downloaded_of = [&](const ModRef& ref) -> const ModPlugins* {
        for (const ModPlugins& d : downloaded_)
            if (d.mod.key() == ref.key()) return &d;
        return nullptr;
    };
    // All candidates are tried for a declared GUID before any name is compared, so a guess never
    // hides a confirmed package.
    for (const auto& [dep, ref] : candidates)
        if (const ModPlugins* d = downloaded_of(ref); d && declares_guid(*d, guid)) return PackageForGuid{dep, true};
    const std::string whole = fold_plugin_name(guid);
    const size_t dot = guid.rfind('.');
    // "com.author.MyMod" gives "MyMod"; a GUID without a dot is taken whole.
    const std::string last = fold_plugin_name(dot == std::string_view::npos ? guid : guid.substr(dot + 1));
    if (last.empty()) return std::nullopt;
    for (const auto& [dep, ref] : candidates) {
        // A downloaded archive tells what the package declares: its name is no evidence against that.
        if (downloaded_of(ref)) continue;
        // For "author.MyMod", a package named "MyMod" fits by the last segment from any namespace.
        // The second test compares "Ns.Name" with the whole GUID.
        if (fold_plugin_name(ref.name) == last || fold_plugin_name(ref.namespace_ + "." + ref.name) == whole)
            return PackageForGuid{dep, false};
    }
    return std::nullopt;
}

namespace {

// The newest archive in the download folder of the package, the version the
// manifest asks for first; none when there is none.
std::optional<fs::path> downloaded_archive(const fs::path& downloads, const ModRef& ref,
                                           const std::vector<std::string>& names) {
    // Both this search and the one below need names in sorted order, as sorted_names_in returns
    // them.
    const std::string exact = ref.full_name() + ".zip";
    if (std::binary_search(names.begin(), names.end(), exact)) return downloads / exact;
    const std::string prefix = ref.key() + "-";
    std::optional<std::string> best;
    // Names with the same prefix stand next to each other in sorted order, so the loop ends at the
    // first one without it.
    for (auto it = std::lower_bound(names.begin(), names.end(), prefix); it != names.end() && it->starts_with(prefix);
         ++it) {
        if (!it->ends_with(".zip")) continue;
        // The 4 is the length of ".zip". "Ns-Name-1.2.0.zip" has 17 letters and its prefix 8,
        // which leaves the 5 of "1.2.0".
        std::string version = it->substr(prefix.size(), it->size() - prefix.size() - 4);
        if (!parse_version(version)) continue;
        // Versions are compared as versions, since text order would put 1.10.0 before 1.9.0.
        if (!best || is_newer_version(*best, version)) best = version;
    }
    if (!best) return std::nullopt;
    return downloads / (prefix + *best + ".zip");
}

// A folder that is missing or cannot be read gives an empty list, and so no archives.
std::vector<std::string> sorted_names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().native());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

PluginIndex index_profile_plugins(const fs::path& profile, const std::vector<ModRef>& mods, bool cache,
                                  PluginIndexStats* stats, const std::optional<fs::path>& downloads) {
    PluginIndexStats local;
    PluginIndexStats& st = stats ? *stats : local;
    const fs::path cache_file = plugin_index_cache_path(profile);
    // None when the profile folder cannot be examined; the cache is then neither read nor written.
    const std::optional<FolderId> root = folder_id(profile);
    std::map<std::string, CachedFile> cached;
    if (cache && root) {
        if (auto text = read_file(cache_file); text.ok())
            if (auto parsed = parse_cache(text.value(), *root)) cached = std::move(*parsed);
    }
    // Collects just the files met in this run, so answers for files that are gone drop out of the
    // cache.
    std::map<std::string, CachedFile> now;
    bool changed = false;
    // The answer for one file: the cached one while the file is the same.
    auto answer = [&](const std::string& key, const fs::path& path, bool archive) -> const CachedFile* {
        // Taken before the file is read. If the file changes during the read, the older stamp is
        // stored with the answer and the next run sees a difference.
        auto stamp = stamp_of(path);
        if (!stamp) return nullptr;
        CachedFile file;
        auto hit = cached.find(key);
        if (hit != cached.end() && same_stamp(hit->second, *stamp)) {
            file = hit->second;
        } else {
            ++st.read;
            file = CachedFile{stamp->size, stamp->mtime_ns, stamp->inode,
                              archive ? read_zip_plugins(path, st.bytes) : read_assembly_file(path, st.bytes)};
            changed = true;
        }
        // The pointer stays good while further files are added, as a std::map does not move its
        // entries.
        return &now.insert_or_assign(key, std::move(file)).first->second;
    };
    auto take = [](ModPlugins& entry, const CachedFile& file) {
        if (!file.plugins) return;
        entry.plugins.insert(entry.plugins.end(), file.plugins->plugins.begin(), file.plugins->plugins.end());
        add_sorted(entry.namespaces, file.plugins->namespaces);
        add_sorted(entry.global_types, file.plugins->global_types);
    };
    std::vector<ModPlugins> out;
    for (const ModRef& mod : mods) {
        ModPlugins entry;
        entry.mod = mod;
        const std::string key = mod.key();
        // The key becomes a folder name below, so it is checked before any path is built from it.
        // A mod that fails still gets its entry, without plugins or dependencies.
        if (check_mod_key(key).ok()) {
            entry.dependencies = installed_mod_dependencies(profile, mod);
            for (const char* sub : {"plugins", "patchers"}) {
                for (const std::string& rel : assemblies_under(profile, fmt::format("BepInEx/{}/{}", sub, key))) {
                    ++st.files;
                    if (const CachedFile* file = answer(rel, profile / rel, false)) take(entry, *file);
                }
            }
        }
        out.push_back(std::move(entry));
    }

    // The packages depended on that are not installed, by their archives.
    std::vector<ModRef> wanted;
    // Runs after the loop above, as it needs the dependencies of all mods given.
    for (const ModPlugins& m : out) {
        for (const std::string& dep : m.dependencies) {
            auto ref = parse_full_name(dep);
            if (!ref || !is_valid_ts_name(*ref)) continue;
            auto same_key = [&](const ModRef& r) { return r.key() == ref->key(); };
            // One reference is kept per package. When two manifests ask for different versions,
            // the first one met decides which archive is tried first.
            if (std::any_of(mods.begin(), mods.end(), same_key) || std::any_of(wanted.begin(), wanted.end(), same_key))
                continue;
            wanted.push_back(*ref);
        }
    }
    std::vector<ModPlugins> downloaded;
    if (!wanted.empty()) {
        const fs::path folder = downloads ? *downloads : package_zip_dir(default_ts_cache_dir());
        const std::vector<std::string> names = sorted_names_in(folder);
        for (const ModRef& ref : wanted) {
            auto archive = downloaded_archive(folder, ref, names);
            if (!archive) continue;
            ++st.files;
            // Archives lie outside the profile: their keys are absolute paths.
            const CachedFile* file = answer(archive->native(), *archive, true);
            // A package without a readable assembly is not listed as downloaded, so package_for
            // may still guess it by name. The empty answer stays in the cache all the same.
            if (!file || !file->plugins) continue;
            ModPlugins entry;
            entry.mod = ref;
            take(entry, *file);
            downloaded.push_back(std::move(entry));
        }
    }

    // If no file was read anew, all keys in now came from cached, so a smaller count means files
    // have gone: 5 cached and 4 met, for example. Otherwise the file on disk is already right and
    // is left alone.
    if (cache && root && (changed || now.size() != cached.size())) {
        std::error_code ec;
        fs::create_directories(cache_file.parent_path(), ec);
        // A cache that cannot be written costs the next reading its time only.
        (void)write_atomic(cache_file, cache_text(*root, now), false);
    }
    return PluginIndex(std::move(out), std::move(downloaded));
}

}  // namespace vorda
