/*
 * Reads, checks, writes and compares pack manifests. Incoming bytes go through check_manifest,
 * which parses the JSON into a Manifest, tests its file list and then filters it. A fault in a
 * required field or a file entry fails the whole manifest, while bad mods and some optional values
 * are logged and dropped. For output, new_pack_manifest makes the base, set_manifest_mods fills in
 * the mods and write_manifest gives the JSON. Both directions share the rules for mod names and
 * for bepinex_pack, so what set_manifest_mods keeps is not dropped again by those rules on
 * reading.
 */
#include "manifest/manifest.hpp"

#include <algorithm>
#include <unordered_set>

#include "lib/applog.hpp"
#include "lib/record_read.hpp"
#include "lib/semver.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

using rec::Mode;

void log_dropped(std::string_view what) { log_line(fmt::format("Manifest: dropping invalid entry: {}", what)); }

// Strict where the mod reader is lenient: an error here travels up through read_manifest and fails
// the whole manifest. The flags tell a missing field from one that is present but empty or 0, so a
// file of size 0 is accepted.
Result<FileEntry> read_file_entry(const JsonValue& v) {
    FileEntry e;
    bool has_path = false, has_sha = false, has_size = false;
    auto st = rec::for_each_field(v, "struct FileEntry", Mode::Text, {"path", "sha256", "size"},
                                  [&](std::string_view key, const JsonValue& val) -> Status {
                                      if (key == "size") {
                                          VORDA_TRY_ASSIGN(e.size, rec::as_unsigned(val, UINT64_MAX, "u64", Mode::Text));
                                          has_size = true;
                                      } else if (key == "path") {
                                          VORDA_TRY_ASSIGN(e.path, rec::as_string(val, Mode::Text));
                                          has_path = true;
                                      } else {
                                          VORDA_TRY_ASSIGN(e.sha256, rec::as_string(val, Mode::Text));
                                          has_sha = true;
                                      }
                                      return {};
                                  });
    if (!st.ok()) return std::move(st).error();
    if (!has_path) return rec::missing_field(v, "path", Mode::Text);
    if (!has_sha) return rec::missing_field(v, "sha256", Mode::Text);
    if (!has_size) return rec::missing_field(v, "size", Mode::Text);
    return e;
}

// A ModRef element of `mods`; a failure drops only that element.
std::optional<ModRef> read_manifest_mod_entry(const JsonValue& v) {
    // `mods` is taken as a generic value first, so a repeated key of an
    // element counts once, with its last value.
    if (!v.is_object()) return std::nullopt;
    auto m = read_mod_ref_map(v);
    if (!m.ok()) return std::nullopt;
    return std::move(m).value();
}

// Keeps the input order and skips each element that cannot be read, so the result may be shorter
// than the array.
std::vector<ModRef> collect_manifest_mods(const JsonValue& array) {
    std::vector<ModRef> out;
    for (const auto& item : array.items) {
        auto m = read_manifest_mod_entry(item);
        if (!m) {
            log_dropped("mod (bad format)");
            continue;
        }
        out.push_back(std::move(*m));
    }
    return out;
}

// Never fails the manifest: null counts as an empty list without a log line, while any other value
// that is not a list is logged and also gives an empty list.
std::vector<ModRef> read_manifest_mods(const JsonValue& v) {
    if (v.is_array()) return collect_manifest_mods(v);
    if (!v.is_null()) log_dropped("mods (not a list)");
    return {};
}

// Five fields are required and tracked by flags, since an empty string or list is a valid value
// and cannot stand for "missing". They are tested in a fixed order after the walk, so with several
// missing the error names the first of format, pack, version, created and files.
Result<Manifest> read_manifest(const JsonValue& v) {
    Manifest m;
    bool has_format = false, has_pack = false, has_version = false, has_created = false, has_files = false;
    // For optional fields whose type must not decide whether the manifest loads: a value that is
    // not a string reads as if the field were absent, so "author": 5 gives no author.
    auto lenient_text = [](const JsonValue& val) -> std::optional<std::string> {
        if (val.is_string()) return val.string;
        return std::nullopt;
    };
    auto st = rec::for_each_field(
        v, "struct Manifest", Mode::Text,
        {"format", "pack", "version", "created", "message", "ignore", "files", "mods", "bepinex_pack", "author",
         "generator", "description", "min_brevik"},
        [&](std::string_view key, const JsonValue& val) -> Status {
            if (key == "format") {
                // The UINT32_MAX limit is what keeps the narrowing cast below from losing bits.
                VORDA_TRY_ASSIGN(uint64_t f, rec::as_unsigned(val, UINT32_MAX, "u32", Mode::Text));
                m.format = static_cast<uint32_t>(f);
                has_format = true;
            } else if (key == "pack") {
                VORDA_TRY_ASSIGN(m.pack, rec::as_string(val, Mode::Text));
                has_pack = true;
            } else if (key == "version") {
                VORDA_TRY_ASSIGN(m.version, rec::as_string(val, Mode::Text));
                has_version = true;
            } else if (key == "created") {
                VORDA_TRY_ASSIGN(m.created, rec::as_string(val, Mode::Text));
                has_created = true;
            } else if (key == "message") {
                // May be missing, but is not lenient when present: a wrong type in message or
                // ignore fails the manifest.
                VORDA_TRY_ASSIGN(m.message, rec::as_string(val, Mode::Text));
            } else if (key == "ignore") {
                VORDA_TRY_ASSIGN(m.ignore, rec::as_string_list(val, Mode::Text));
            } else if (key == "files") {
                if (!val.is_array()) return rec::type_error(val, "a sequence", Mode::Text);
                m.files.clear();
                m.files.reserve(val.items.size());
                for (const auto& item : val.items) {
                    // One unreadable entry ends the whole read; no file is left out of the list
                    // without an error at this stage.
                    VORDA_TRY_ASSIGN(FileEntry e, read_file_entry(item));
                    m.files.push_back(std::move(e));
                }
                has_files = true;
            } else if (key == "mods") {
                m.mods = read_manifest_mods(val);
            } else if (key == "bepinex_pack") {
                m.bepinex_pack = lenient_text(val);
            } else if (key == "author") {
                m.author = lenient_text(val);
            } else if (key == "generator") {
                m.generator = lenient_text(val);
            } else if (key == "description") {
                m.description = lenient_text(val);
            } else if (key == "min_brevik") {
                m.min_brevik = lenient_text(val);
            }
            return {};
        });
    if (!st.ok()) return std::move(st).error();
    if (!has_format) return rec::missing_field(v, "format", Mode::Text);
    if (!has_pack) return rec::missing_field(v, "pack", Mode::Text);
    if (!has_version) return rec::missing_field(v, "version", Mode::Text);
    if (!has_created) return rec::missing_field(v, "created", Mode::Text);
    if (!has_files) return rec::missing_field(v, "files", Mode::Text);
    return m;
}

Result<Manifest> parse_manifest_json(std::string_view bytes) {
    // The document form keeps repeated keys, which a manifest refuses.
    auto doc = parse_json_document(bytes);
    if (!doc.ok()) return std::move(doc).error();
    return read_manifest(doc.value());
}

// Takes exactly 64 lower-case hex digits. Refusing upper case leaves each digest a single
// spelling, so hashes can be compared as plain text.
bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Rebuilds the list in its old order. The path has to be matched and logged before the entry is
// moved, as a moved-from entry no longer holds it reliably.
void retain_unexcluded_manifest_files(Manifest& m, const GlobSet& exclusions) {
    std::vector<FileEntry> kept;
    kept.reserve(m.files.size());
    for (auto& f : m.files) {
        if (exclusions.is_match(f.path)) {
            log_dropped(fmt::format("excluded file {}", f.path));
            continue;
        }
        kept.push_back(std::move(f));
    }
    m.files = std::move(kept);
}

bool is_valid_manifest_mod(const ModRef& r) { return is_valid_ts_name(r); }

void retain_valid_manifest_mods(Manifest& m) {
    std::vector<ModRef> kept;
    kept.reserve(m.mods.size());
    for (auto& r : m.mods) {
        if (!is_valid_manifest_mod(r)) {
            // The name has just failed its check and may be of any length, so the log line gets at
            // most 200 characters of it.
            log_dropped(fmt::format("mod {}", truncate_chars(r.full_name(), 200)));
            continue;
        }
        kept.push_back(std::move(r));
    }
    m.mods = std::move(kept);
}

// Trims first, then drops every leading lower-case "v": " v1.2.0 " is parsed as "1.2.0". Nothing
// is trimmed after the "v", and a capital "V" stays in the text given to parse_semver.
std::optional<SemVer> parse_required_version(std::string_view text) {
    std::string_view t = trim_unicode(text);
    while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
    return parse_semver(t);
}

}  // namespace

// Takes 1 to 128 bytes of ASCII letters, digits, "." and "_". "5.4.2100" passes; "5.4-rc1" fails
// on its "-".
bool is_valid_bepinex_pack_version(std::string_view v) {
    if (v.empty() || v.size() > 128) return false;
    return std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    });
}

// The order matters: the format is judged first, then every file entry, and only then are excluded
// files and bad mods dropped. A file that the exclusions would remove therefore still fails the
// manifest when its path, hash or size is bad.
Result<Manifest> check_manifest(std::string_view bytes) {
    // Repeated marks are stripped too, before the JSON parser sees the text. substr shortens its
    // count at the end of the input, so input under three bytes simply does not match.
    static constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());

    VORDA_TRY_ASSIGN(Manifest m, parse_manifest_json(bytes));

    // Tested before the file entries are judged, so a newer manifest whose fields can still be
    // read gets the advice to update instead of a complaint about one of its paths or hashes.
    if (m.format > 1)
        return format_error("The modpack was made with a newer VORDA version (format {}), please update the app!",
                            m.format);

    // The views point into the path strings of m.files. The set is usable only until
    // retain_unexcluded_manifest_files moves those entries, so checks that need it belong above
    // that call.
    std::unordered_set<std::string_view> paths;
    paths.reserve(m.files.size());
    for (const auto& f : m.files) {
        VORDA_TRY(check_manifest_path(f.path));
        if (!is_sha256_hex(f.sha256)) return format_error("Bad hash in the manifest: {}", f.path);
        if (f.size > kMaxManifestFileSize) return format_error("File too large in the manifest: {}", f.path);
        if (!paths.insert(f.path).second) return format_error("Duplicate path in the manifest: {}", f.path);
    }
    // A second pass, because the set must hold every path first: the file "a" may be listed after
    // "a/b".
    for (const auto& f : m.files) {
        std::string_view p = f.path;
        // Tests each parent folder of the path but not the path itself: "a/b/c.txt" looks up "a"
        // and then "a/b". A hit means that one name would have to be a file and a folder at once.
        for (size_t i = p.find('/'); i != std::string_view::npos; i = p.find('/', i + 1)) {
            std::string_view prefix = p.substr(0, i);
            if (paths.count(prefix))
                return format_error("Conflicting path in the manifest (both a file and a folder): {}", prefix);
        }
    }

    // The manifest's own ignore list feeds the exclusions, and a failure to build them fails the
    // manifest.
    VORDA_TRY_ASSIGN(GlobSet exclusions, managed_area_glob_set(m.ignore));
    retain_unexcluded_manifest_files(m, exclusions);
    retain_valid_manifest_mods(m);

    if (m.bepinex_pack && !is_valid_bepinex_pack_version(*m.bepinex_pack)) {
        log_dropped("bepinex_pack");
        m.bepinex_pack.reset();
    }
    // Dropping an unreadable requirement agrees with check_min_app_version, which also lets the
    // program pass when it cannot parse the required version.
    if (m.min_brevik && !parse_required_version(*m.min_brevik)) {
        log_dropped("min_brevik");
        m.min_brevik.reset();
    }
    return m;
}

// Writes message and ignore even when they are empty, but leaves out an empty mods list;
// read_manifest gives an empty list for a missing key, so nothing is lost.
std::string write_manifest(const Manifest& m) {
    JsonObjectBuilder b;
    b.add_u64("format", m.format).add("pack", m.pack).add("version", m.version).add("created", m.created);
    b.add("message", m.message);
    JsonValue ignore = JsonValue::make_array();
    for (const auto& i : m.ignore) ignore.items.push_back(JsonValue::make_string(i));
    b.add("ignore", std::move(ignore));
    JsonValue files = JsonValue::make_array();
    files.items.reserve(m.files.size());
    for (const auto& f : m.files) {
        JsonObjectBuilder fb;
        fb.add("path", f.path).add("sha256", f.sha256).add_u64("size", f.size);
        files.items.push_back(std::move(fb).build());
    }
    b.add("files", std::move(files));
    if (!m.mods.empty()) {
        JsonValue mods = JsonValue::make_array();
        for (const auto& r : m.mods) mods.items.push_back(write_mod_ref(r));
        b.add("mods", std::move(mods));
    }
    // Only an unset value leaves its key out; one that is set but empty is still written.
    auto opt = [&](const char* key, const std::optional<std::string>& v) {
        if (v) b.add(key, *v);
    };
    opt("bepinex_pack", m.bepinex_pack);
    opt("author", m.author);
    opt("generator", m.generator);
    opt("description", m.description);
    opt("min_brevik", m.min_brevik);
    return write_json(std::move(b).build(), true, false);
}

// ---- Pack versions ------------------------------------------------------------

namespace {

// parse_pack_version spells out this same layout by hand, so the two must change together;
// otherwise pack_version_now could no longer read the versions it wrote.
constexpr const char* kPackVersionPattern = "%Y.%m.%d-%H%M%S";

// Reads up to `max` digits (at least one).
bool take_digits(std::string_view s, size_t& i, size_t max, int64_t& out) {
    // Reading stops after `max` digits, which is how fields without a separator are told apart:
    // three calls with 2 turn "071502" into 7, 15 and 2. On failure i has not moved. The callers
    // ask for 6 digits at most, so the sum cannot overflow.
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i == start) return false;
    out = v;
    return true;
}

// "%Y.%m.%d-%H%M%S" as a date-time without zone, in local seconds since 1970.
std::optional<int64_t> parse_pack_version(std::string_view s) {
    size_t i = 0;
    int64_t y, mo, d, h, mi, sec;
    // The length test comes before s[i++], which both reads the separator and steps past it.
    // Fields need not be padded here, so "2024.5.1-120000" is also accepted.
    if (!take_digits(s, i, 6, y) || i >= s.size() || s[i++] != '.') return std::nullopt;
    if (!take_digits(s, i, 2, mo) || i >= s.size() || s[i++] != '.') return std::nullopt;
    if (!take_digits(s, i, 2, d) || i >= s.size() || s[i++] != '-') return std::nullopt;
    if (!take_digits(s, i, 2, h) || !take_digits(s, i, 2, mi) || !take_digits(s, i, 2, sec)) return std::nullopt;
    if (i != s.size()) return std::nullopt;
    // The month's range is tested before days_in_month is called with it. take_digits yields no
    // negative numbers, so the time fields need only an upper limit; a leap second (60) is
    // refused.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    return civil_to_unix_seconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), static_cast<unsigned>(h),
                                 static_cast<unsigned>(mi), static_cast<unsigned>(sec));
}

// A local wall-clock time (seconds since 1970 as if UTC) in the pack pattern.
std::string format_naive(int64_t local_seconds) {
    // With an offset of 0 the seconds are taken as already local, so no zone shift is applied a
    // second time.
    LocalDateTime t;
    t.unix_seconds = local_seconds;
    t.offset_seconds = 0;
    return format_local(t, kPackVersionPattern);
}

}  // namespace

// Keeps versions rising when the clock stands still or goes back. With previous
// "2024.05.01-120000" and a local time of 11:59:30 that day the result is "2024.05.01-120001". The
// step is made in seconds, so "2024.12.31-235959" rolls over to "2025.01.01-000000". A previous
// version that cannot be parsed is ignored.
std::string pack_version_now(std::optional<std::string_view> previous) {
    LocalDateTime now = local_now();
    // parse_pack_version returns local seconds without a zone, so the offset is added here to
    // compare like with like.
    int64_t now_local = now.unix_seconds + now.offset_seconds;
    if (previous) {
        if (auto prev = parse_pack_version(trim_unicode(*previous))) {
            if (*prev >= now_local) return format_naive(*prev + 1);
        }
    }
    return format_naive(now_local);
}

// One clock reading serves both version and created, so they name the same moment. The version
// comes from the clock alone; stepping past an earlier one is the work of pack_version_now. Mods,
// bepinex_pack, author, description and min_brevik are left for the caller.
Manifest new_pack_manifest(std::string pack, std::string message, std::vector<std::string> ignore,
                           std::vector<FileEntry> files) {
    std::stable_sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    LocalDateTime now = local_now();
    Manifest m;
    m.format = 1;
    m.pack = std::move(pack);
    m.version = format_local(now, kPackVersionPattern);
    m.created = format_rfc3339(now);
    m.message = std::move(message);
    m.ignore = std::move(ignore);
    m.files = std::move(files);
    m.generator = kGenerator;
    return m;
}

// Applies the same rule as retain_valid_manifest_mods, but drops the bad entries without a log
// line.
std::vector<ModRef> keep_valid_mod_refs(std::vector<ModRef> mods) {
    std::vector<ModRef> out;
    out.reserve(mods.size());
    for (auto& r : mods)
        if (is_valid_ts_name(r)) out.push_back(std::move(r));
    return out;
}

// Replaces both values and merges nothing: a missing or invalid bepinex_pack clears the one the
// manifest had.
Manifest set_manifest_mods(Manifest m, std::vector<ModRef> mods, std::optional<std::string> bepinex_pack) {
    m.mods = keep_valid_mod_refs(std::move(mods));
    if (bepinex_pack && is_valid_bepinex_pack_version(*bepinex_pack)) m.bepinex_pack = std::move(bepinex_pack);
    else m.bepinex_pack.reset();
    return m;
}

// The pointers lead into `mods`, which must outlive the result and not be changed meanwhile. Of
// two entries that differ only in enabled, the disabled one comes first, which gives such pairs a
// fixed order for comparing.
std::vector<const ModRef*> sort_mod_refs(const std::vector<ModRef>& mods) {
    std::vector<const ModRef*> out;
    out.reserve(mods.size());
    for (const auto& r : mods) out.push_back(&r);
    std::stable_sort(out.begin(), out.end(), [](const ModRef* a, const ModRef* b) {
        if (int c = a->namespace_.compare(b->namespace_)) return c < 0;
        if (int c = a->name.compare(b->name)) return c < 0;
        if (int c = a->version.compare(b->version)) return c < 0;
        return !a->enabled && b->enabled;
    });
    return out;
}

// std::unique removes only neighbours, so the list must come from sort_mod_refs, which brings
// equal entries together.
void dedup_mod_refs(std::vector<const ModRef*>& sorted) {
    sorted.erase(std::unique(sorted.begin(), sorted.end(), [](const ModRef* a, const ModRef* b) { return *a == *b; }),
                 sorted.end());
}

// Compares the entries pointed to, since the pointers of two separate lists differ even when their
// contents match.
bool mod_ref_ptrs_equal(const std::vector<const ModRef*>& a, const std::vector<const ModRef*>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(*a[i] == *b[i])) return false;
    return true;
}

// Order counts here: the same mods in another order are not equal. same_pack_content sorts first
// to avoid that.
bool mod_refs_equal(const std::vector<ModRef>& a, const std::vector<ModRef>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

// Says whether two manifests describe the same pack. Format, version, created, message, author and
// generator are not compared, so a new message alone makes no difference. The order of files and
// mods does not matter, but the order of the ignore patterns does.
bool same_pack_content(const Manifest& a, const Manifest& b) {
    if (a.pack != b.pack) return false;
    if (a.ignore != b.ignore) return false;
    if (a.files.size() != b.files.size()) return false;
    auto sorted_files = [](const Manifest& m) {
        std::vector<const FileEntry*> v;
        v.reserve(m.files.size());
        for (const auto& f : m.files) v.push_back(&f);
        std::stable_sort(v.begin(), v.end(), [](const FileEntry* x, const FileEntry* y) { return x->path < y->path; });
        return v;
    };
    auto fa = sorted_files(a), fb = sorted_files(b);
    for (size_t i = 0; i < fa.size(); ++i)
        if (!(*fa[i] == *fb[i])) return false;
    // The mod counts are compared only after repeats are gone, so a list naming one mod twice
    // equals a list naming it once.
    auto ma = sort_mod_refs(a.mods), mb = sort_mod_refs(b.mods);
    dedup_mod_refs(ma);
    dedup_mod_refs(mb);
    if (!mod_ref_ptrs_equal(ma, mb)) return false;
    return a.bepinex_pack == b.bepinex_pack && a.description == b.description && a.min_brevik == b.min_brevik;
}

// Refuses only when both versions can be read and the program's is lower; an unreadable one on
// either side passes. The comparison is by number and not by text, so "1.10.0" satisfies "v1.9.0".
bool check_min_app_version(std::string_view program, std::string_view required) {
    auto have = parse_semver(trim_unicode(program));
    auto need = parse_required_version(required);
    if (!have || !need) return true;
    return compare_semver(*have, *need) >= 0;
}

// True when `at` is now or earlier, false when it cannot be parsed. Nanoseconds decide only within
// the same second.
bool local_time_not_after(const LocalDateTime& now, std::string_view at) {
    int64_t secs;
    uint32_t ns;
    if (!parse_rfc3339_instant(at, secs, ns)) return false;
    if (secs != now.unix_seconds) return secs < now.unix_seconds;
    return ns <= now.nanoseconds;
}

// Appends the path relative to root, or silently nothing when it lies outside root, is not UTF-8,
// fails the path check or matches a pattern.
void push_valid_relative_path(const std::filesystem::path& root, const GlobSet& patterns,
                              std::vector<std::string>& list, const std::filesystem::path& path) {
    auto r = root.begin(), re = root.end();
    auto p = path.begin(), pe = path.end();
    // Compares whole path elements and not characters, so "/srv/pack2" does not count as lying
    // under "/srv/pack".
    for (; r != re; ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == pe || *p != *r) return;
    }
    std::string rel;
    for (; p != pe; ++p) {
        if (p->empty()) continue;
        if (!rel.empty()) rel.push_back('/');
        rel += p->native();
    }
    if (!is_valid_utf8(rel)) return;
    // Done before the check and the match, so both judge the very text that is stored in the list.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!check_manifest_path(rel, root).ok()) return;
    if (patterns.is_match(rel)) return;
    list.push_back(std::move(rel));
}

// A later entry replaces an earlier one with the same path, and paths already in the map from
// other lists stay.
void index_files_by_path(const std::vector<FileEntry>& files, std::unordered_map<std::string, std::string>& map) {
    for (const auto& f : files) map.insert_or_assign(f.path, f.sha256);
}

// Returns a map from each path to its sha256, not a set.
std::unordered_map<std::string, std::string> hash_set_from_slice(const std::vector<FileEntry>& files) {
    std::unordered_map<std::string, std::string> map;
    if (!files.empty()) map.reserve(files.size());
    index_files_by_path(files, map);
    return map;
}

}  // namespace vorda
