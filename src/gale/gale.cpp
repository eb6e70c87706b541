/*
 * Lists the Lethal Company profiles Gale manages, from its SQLite database or, when that is absent
 * or cannot be read, from the profile folders on disk. read_gale_profiles makes that choice.
 * read_database copies the database and its write-ahead log into a private temporary folder and
 * opens the copy, so SQLite does not write beside Gale's own files. Rows pass through typed column
 * readers and JSON parsers to become GaleProfile values; a wrong column type fails the whole
 * database read, while odd JSON falls back to defaults.
 */
#include "gale/gale.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"
#include "lib/json.hpp"
#include "profiles/profile_fs.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGameSlug = "lethal-company";
constexpr const char* kDatabase = "data.sqlite3";
constexpr const char* kWal = "data.sqlite3-wal";
constexpr const char* kShm = "data.sqlite3-shm";

constexpr const char* kPrefsQuery = "SELECT data FROM prefs ORDER BY id LIMIT 1";
// Comparing the game's active profile id with p.id gives 1 or 0, and COALESCE turns the NULL of a
// missing managed_games row into 0, so column 5 passes column_int. The column order must match the
// indexes in read_profiles.
constexpr const char* kProfilesQuery =
    "SELECT p.id, p.name, p.path, p.mods, p.sync_data, COALESCE((SELECT g.active_profile_id FROM managed_games g "
    "WHERE g.slug = p.game_slug ORDER BY g.id LIMIT 1) = p.id, 0) FROM profiles p WHERE p.game_slug = ?1 ORDER BY p.id";

// The private folder that holds the copy; removed with everything in it.
class TempFolder {
public:
    static Result<TempFolder> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        // mkdtemp makes a new folder atomically, owner-only, never an existing one.
        std::string tmpl = (base / "vorda-gale-XXXXXX").native();
        // mkdtemp overwrites the six X characters in tmpl itself, so the string holds the real
        // folder name afterwards.
        if (!::mkdtemp(tmpl.data())) return Error::from_errno(errno).context("Cannot create a temporary folder");
        return TempFolder(fs::path(tmpl));
    }
    // The source is cleared explicitly because a moved-from path has no specified content; if it
    // stayed filled, its destructor would delete the folder the new owner still uses.
    TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ec;
            fs::remove_all(path_, ec);
        }
    }
    const fs::path& path() const { return path_; }

private:
    explicit TempFolder(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

class Database {
public:
    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() {
        if (db_) sqlite3_close_v2(db_);
    }
    Status open(const fs::path& file) {
        // Read-write, since SQLite may have to recover the copied log and create a new -shm file.
        // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty database.
        int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        if (db_) sqlite3_extended_result_codes(db_, 1);
        if (rc != SQLITE_OK) {
            // SQLite usually provides a handle even when opening fails; it carries the detailed
            // message, and the destructor still closes it. With no handle, the general text for
            // the code is used.
            Error cause(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
            return std::move(cause).context(fmt::format("Cannot open: {}", path_display(file)));
        }
        return {};
    }
    sqlite3* get() const { return db_; }
    // Call it right after the failure, because a later call on the same connection may replace the
    // message.
    Error last_error() const { return Error(sqlite3_errmsg(db_)); }

private:
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() {
        if (st_) sqlite3_finalize(st_);
    }
    Status prepare(const Database& db, const char* sql) {
        if (sqlite3_prepare_v2(db.get(), sql, -1, &st_, nullptr) != SQLITE_OK) return db.last_error();
        return {};
    }
    sqlite3_stmt* get() const { return st_; }

private:
    sqlite3_stmt* st_ = nullptr;
};

const char* type_name(int t) {
    switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

Error column_type_error(sqlite3_stmt* st, int i) {
    const char* name = sqlite3_column_name(st, i);
    return format_error("Invalid column type {} at index: {}, name: {}", type_name(sqlite3_column_type(st, i)), i,
                        name ? name : "");
}

Result<int64_t> column_int(sqlite3_stmt* st, int i) {
    // SQLite would convert silently, reading the text "abc" as 0, so the stored type is tested
    // first.
    if (sqlite3_column_type(st, i) != SQLITE_INTEGER) return column_type_error(st, i);
    return static_cast<int64_t>(sqlite3_column_int64(st, i));
}

// A text column's bytes as they are stored.
Result<std::optional<std::string>> column_opt_bytes(sqlite3_stmt* st, int i) {
    // The type is read before sqlite3_column_text, as it is undefined after a conversion. The byte
    // count is taken after the text call, so it measures that text, embedded NUL bytes included.
    int t = sqlite3_column_type(st, i);
    if (t == SQLITE_NULL) return std::optional<std::string>();
    if (t != SQLITE_TEXT) return column_type_error(st, i);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
    return std::optional<std::string>(std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, i))));
}

Result<std::optional<std::string>> column_opt_text(sqlite3_stmt* st, int i) {
    auto s = column_opt_bytes(st, i);
    // Fails instead of repairing the text: a path with replaced bytes would name a different
    // folder. NULL passes through as an empty optional.
    if (s.ok() && s->has_value() && !is_valid_utf8(**s)) return format_error("Invalid UTF-8 in column {}", i);
    return s;
}

Result<std::string> column_text(sqlite3_stmt* st, int i) {
    // NULL is refused here, so the optional below holds a value and may be dereferenced.
    if (sqlite3_column_type(st, i) != SQLITE_TEXT) return column_type_error(st, i);
    VORDA_TRY_ASSIGN(auto s, column_opt_text(st, i));
    return std::move(*s);
}

// A JSON text Gale stored, read as every outside text is (a BOM dropped).
Result<JsonValue> parse_gale_json(std::string_view text) {
    return parse_json_value_bytes(decode_outside_text(text, NotUtf8::Replace).text);
}

// Answers true in every doubtful case: no row, another column type, broken JSON, a missing or
// non-boolean member. Only a stored false gives false, and trouble with the preferences does not
// fail the profile list.
bool read_pull_before_launch(const Database& db) {
    Statement st;
    if (!st.prepare(db, kPrefsQuery).ok()) return true;
    if (sqlite3_step(st.get()) != SQLITE_ROW) return true;
    if (sqlite3_column_type(st.get(), 0) != SQLITE_TEXT) return true;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
    std::string text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.get(), 0)));
    auto v = parse_gale_json(text);
    if (!v.ok() || !v->is_object()) return true;
    const JsonValue* pull = v->find("pullBeforeLaunch");
    if (!pull || pull->kind != JsonValue::Kind::Bool) return true;
    return pull->boolean;
}

std::vector<ModRef> parse_gale_mods(const std::optional<std::string>& column, const std::string& profile_name) {
    std::vector<ModRef> mods;
    // A NULL column reads as an empty list, and text that is not a JSON array gives no mods
    // instead of an error.
    auto v = parse_gale_json(column ? *column : std::string("[]"));
    if (!v.ok() || !v->is_array()) return mods;
    size_t skipped = 0;
    for (const auto& item : v->items) {
        const JsonValue* full = item.is_object() ? item.find("fullName") : nullptr;
        std::optional<ModRef> m;
        if (full && full->is_string()) m = parse_full_name(full->string);
        if (!m) {
            ++skipped;
            continue;
        }
        const JsonValue* enabled = item.find("enabled");
        // A missing or non-boolean "enabled" counts as enabled. The item is known to be an object
        // here, since m is set only from its fullName.
        m->enabled = enabled && enabled->kind == JsonValue::Kind::Bool ? enabled->boolean : true;
        mods.push_back(std::move(*m));
    }
    if (skipped > 0) log_line(fmt::format("Gale profile {}: skipped {} local or unknown mods", profile_name, skipped));
    return mods;
}

std::optional<std::string> parse_synced_from(const std::optional<std::string>& column) {
    if (!column) return std::nullopt;
    auto v = parse_gale_json(*column);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    const JsonValue* owner = v->find("owner");
    if (!owner || !owner->is_object()) return std::nullopt;
    // "name" wins and "displayName" is the fallback: a name of blanks trims to nothing, so the
    // loop moves on to the second key.
    for (const char* key : {"name", "displayName"}) {
        const JsonValue* n = owner->find(key);
        if (n && n->is_string()) {
            std::string_view t = trim_unicode(n->string);
            if (!t.empty()) return std::string(t);
        }
    }
    return std::nullopt;
}

bool is_dir_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<std::vector<GaleProfile>> read_profiles(const Database& db, bool pull_before_launch) {
    Statement st;
    VORDA_TRY(st.prepare(db, kProfilesQuery));
    // SQLITE_STATIC means SQLite keeps the pointer without copying, which holds because kGameSlug
    // lives as long as the program.
    if (sqlite3_bind_text(st.get(), 1, kGameSlug, -1, SQLITE_STATIC) != SQLITE_OK) return db.last_error();
    std::vector<GaleProfile> out;
    while (true) {
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        // An error between rows discards the profiles already read, so the caller gets the full
        // list or an error, not a part of it.
        if (rc != SQLITE_ROW) return db.last_error();
        sqlite3_stmt* s = st.get();
        GaleProfile g;
        VORDA_TRY_ASSIGN(g.id, column_int(s, 0));
        VORDA_TRY_ASSIGN(g.name, column_text(s, 1));
        VORDA_TRY_ASSIGN(std::string path, column_text(s, 2));
        // JSON texts: read by the outside-text decoder in parse_gale_json.
        VORDA_TRY_ASSIGN(auto mods, column_opt_bytes(s, 3));
        VORDA_TRY_ASSIGN(auto sync, column_opt_bytes(s, 4));
        VORDA_TRY_ASSIGN(int64_t active, column_int(s, 5));
        g.path = path;
        g.mods = parse_gale_mods(mods, g.name);
        g.active_in_gale = active != 0;
        // A profile whose folder is gone stays in the list and is only marked; a link to a folder
        // counts as present.
        g.folder_missing = !is_dir_following(g.path);
        g.synced_from = parse_synced_from(sync);
        g.pull_before_launch = pull_before_launch;
        g.from_database = true;
        out.push_back(std::move(g));
    }
    return out;
}

// Plain copy of content and permission bits into the (private) temporary folder.
Status copy_plain(const fs::path& from, const fs::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Error::from_errno(errno);
    UniqueFd src(in);
    struct stat st;
    if (::fstat(src.get(), &st) != 0) return Error::from_errno(errno);
    // O_EXCL refuses an existing target, which is why read_database unlinks the names before each
    // copy.
    UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!dst.valid()) return Error::from_errno(errno);
    VORDA_TRY(read_in_blocks(src.get(), [&](std::string_view block) -> Status {
        if (int err = write_all(dst.get(), block)) return Error::from_errno(err);
        return {};
    }));
    // The mask keeps the permission bits and drops the file type that st_mode also carries.
    if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return Error::from_errno(errno);
    return {};
}

bool is_regular_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failure that ends the database read at once, without a second attempt.
struct CopyFailure {
    Error error;
};

Result<std::vector<GaleProfile>> read_database(const fs::path& gale_dir) {
    VORDA_TRY_ASSIGN(TempFolder tmp, TempFolder::create());
    std::optional<Error> last;
    // Gale may write while the two files are being copied, leaving a pair that does not match, so
    // a failed open or read gets one more round with new copies. A failed copy returns at once.
    // Both ways to reach the end of the loop set last, so it can be dereferenced there.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Copies from the first round must go: a leftover log could otherwise be applied to a
        // newer database that no longer has one. The -shm file is only an index, which SQLite
        // rebuilds from the log.
        for (const char* name : {kDatabase, kWal}) {
            ::unlink((tmp.path() / name).c_str());
            ::unlink((tmp.path() / kShm).c_str());
            fs::path src = gale_dir / name;
            if (!is_regular_following(src)) continue;
            Status c = copy_plain(src, tmp.path() / name);
            if (!c.ok())
                return std::move(c).error().context(fmt::format("Cannot copy: {}", path_display(src)));
        }
        // Declared inside the loop, so the connection closes before the next round unlinks its
        // files and before tmp removes the folder.
        Database db;
        Status opened = db.open(tmp.path() / kDatabase);
        if (!opened.ok()) {
            last = std::move(opened).error();
            continue;
        }
        bool pull = read_pull_before_launch(db);
        auto profiles = read_profiles(db, pull);
        if (profiles.ok()) return std::move(profiles).value();
        last = std::move(profiles).error();
    }
    return std::move(*last);
}

Result<std::vector<GaleProfile>> list_profile_folders(const fs::path& gale_dir) {
    fs::path dir = gale_dir / kGameSlug / "profiles";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        // A missing profiles folder means no profiles; other failures are reported.
        if (ec == std::errc::no_such_file_or_directory) return std::vector<GaleProfile>();
        return io_error("Cannot read: {}", dir, ec);
    }
    std::vector<GaleProfile> out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        // Does not follow links, so a linked folder is left out here, unlike in the folder check
        // for database rows.
        fs::file_status st = it->symlink_status(e2);
        if (e2 || !fs::is_directory(st)) continue;
        GaleProfile g;
        // The name is made valid UTF-8 for display, while the path keeps the file name's own bytes
        // so that it still opens.
        g.name = lossy_utf8_text(it->path().filename().native());
        g.path = dir / it->path().filename();
        out.push_back(std::move(g));
    }
    // Lowers each name once and sorts it with its index: "b", "A" give ("b",0), ("a",1), sorted to
    // indexes 1, 0, hence "A", "b". Names that differ only in case keep the order they were read
    // in.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(to_lower_unicode(out[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<GaleProfile> sorted;
    sorted.reserve(out.size());
    for (const auto& [_, i] : keys) sorted.push_back(std::move(out[i]));
    return sorted;
}

}  // namespace

Result<std::vector<GaleProfile>> read_gale_profiles(const fs::path& gale_dir) {
    // Without a database file the folders are listed and nothing is logged; a database that fails
    // to read is logged first.
    if (is_regular_following(gale_dir / kDatabase)) {
        auto db = read_database(gale_dir);
        if (db.ok()) return db;
        log_line("Cannot read the Gale database, listing folders instead: " + db.error().full());
    }
    return list_profile_folders(gale_dir);
}

// Takes the first match, enabled or not. Profiles listed from folders carry no mods and so give
// none.
std::optional<std::string> gale_bepinex_version(const GaleProfile& g) {
    for (const auto& m : g.mods)
        if (m.namespace_ == "BepInEx" && m.name == "BepInExPack") return m.version;
    return std::nullopt;
}

}  // namespace vorda
