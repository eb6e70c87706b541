/*
 * Finds a Steam installation on a Linux disk and reads what it says about its libraries and apps.
 * Text from disk is decoded, turned by the KeyValues parser into a tree of key and value nodes,
 * and then read either as the library list or as an app manifest record. A search runs from a root
 * folder to its library paths, from each library to the app ids in its manifest file names, and
 * only then into the one manifest asked for. Nothing is cached between calls, so each one reflects
 * the disk at that moment. Failures carry the file path and, for syntax errors, the line and
 * column.
 */
#include "steam_locator/steam_locator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

// ---- KeyValues reader ---------------------------------------------------------

namespace {

// Position and reason of the first syntax error. Line and column start at 1, and the column counts
// bytes, so a two-byte UTF-8 letter moves it by two.
struct KvSyntaxError {
    std::string message;
    uint32_t line = 0, column = 0;
    std::string to_string() const { return fmt::format("{} at line {} column {}", message, line, column); }
};

// Recursive-descent parser with one token of lookahead for condition markers. An instance serves
// one parse, since the position and error are not reset, and it holds only a view, so the text
// must outlive it.
class KvParser {
public:
    explicit KvParser(std::string_view text) : s_(text) {}

    std::variant<KvObject, KvSyntaxError> parse_document() {
        KvObject top;
        // A false result means error_ is set: every failure starts in fail() and is passed up
        // unchanged. A new failure path has to go through fail() too, or this dereferences an
        // empty optional.
        if (!parse_entries(top, /*nested=*/false)) return std::move(*error_);
        return top;
    }

private:
    enum class Tok { End, Text, Open, Close };

    std::string_view s_;
    size_t pos_ = 0;
    uint32_t line_ = 1, col_ = 1;
    std::optional<KvSyntaxError> error_;
    // Start of the current token, not the read position. An unterminated string is therefore
    // reported at its opening quote and not at the end of the file.
    uint32_t tok_line_ = 1, tok_col_ = 1;
    // Lets callers tell a quoted "[x]" or "#include", which is ordinary text, from the bare form,
    // which has a special meaning.
    bool tok_quoted_ = false;
    // Number of objects open around the current entry; it bounds the recursion of parse_entries.
    size_t depth_ = 0;

    // Must be the only way pos_ moves forward, as line_ and col_ are kept in step here. The caller
    // makes sure that pos_ is inside the text.
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }

    // Records the error at the start of the current token and returns false, so that callers can
    // write "return fail(...)".
    bool fail(std::string msg) {
        error_ = KvSyntaxError{std::move(msg), tok_line_, tok_col_};
        return false;
    }

    // Comments are recognised only where a token could start. In a bare word such as a//b the
    // slashes belong to the word, and inside quotes they are plain text.
    void skip_blanks_and_comments() {
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
                advance();
            } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
                while (pos_ < s_.size() && s_[pos_] != '\n') advance();
            } else {
                break;
            }
        }
    }

    // Reads the next token; text tokens land in out.
    bool next(Tok& kind, std::string& out) {
        skip_blanks_and_comments();
        // Taken after the blanks are skipped, so that an error points at the token itself and not
        // at the space before it.
        tok_line_ = line_;
        tok_col_ = col_;
        tok_quoted_ = false;
        out.clear();
        if (pos_ >= s_.size()) {
            kind = Tok::End;
            return true;
        }
        char c = s_[pos_];
        if (c == '{') {
            advance();
            kind = Tok::Open;
            return true;
        }
        if (c == '}') {
            advance();
            kind = Tok::Close;
            return true;
        }
        kind = Tok::Text;
        // An empty quoted string is still a Text token with empty content; callers tell it from
        // the end of input by the kind, not by the text.
        if (c == '"') {
            tok_quoted_ = true;
            advance();
            while (true) {
                if (pos_ >= s_.size()) return fail("unterminated quoted string");
                char d = s_[pos_];
                if (d == '"') {
                    advance();
                    return true;
                }
                if (d == '\\' && pos_ + 1 < s_.size()) {
                    char e = s_[pos_ + 1];
                    char repl = 0;
                    switch (e) {
                        case 'n': repl = '\n'; break;
                        case 't': repl = '\t'; break;
                        case '\\': repl = '\\'; break;
                        case '"': repl = '"'; break;
                        default: break;
                    }
                    if (repl) {
                        out.push_back(repl);
                        advance();
                        advance();
                        continue;
                    }
                }
                out.push_back(d);
                advance();
            }
        }
        // A bare word runs to the next blank, quote or brace, without escapes. The first character
        // is none of these here, so at least one is consumed and the parser always moves on.
        while (pos_ < s_.size()) {
            char d = s_[pos_];
            if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == '\v' || d == '\f' || d == '"' || d == '{' ||
                d == '}')
                break;
            out.push_back(d);
            advance();
        }
        return true;
    }

    // Peeks whether the next token is a bare [$CONDITION] marker, and skips it.
    void skip_condition() {
        // The marker is dropped without being evaluated, so the entry it belongs to is kept
        // whatever the condition says. The state is saved because the token may turn out to be a
        // normal key, value or brace.
        size_t save_pos = pos_;
        uint32_t save_line = line_, save_col = col_;
        Tok k;
        std::string t;
        if (next(k, t) && k == Tok::Text && !tok_quoted_ && t.size() >= 2 && t.front() == '[' && t.back() == ']')
            return;
        // Not a marker: rewind so that the next call to next() reads the same token again.
        pos_ = save_pos;
        line_ = save_line;
        col_ = save_col;
        // The peek may have failed, for example on an unterminated quote. That error is cleared
        // here because the real read meets the same text and raises it again.
        error_.reset();
    }

    // Reads entries into the object until its closing brace, which is consumed here, or until the
    // end of input for the top level. Each of the two endings is an error in the other place.
    bool parse_entries(KvObject& into, bool nested) {
        while (true) {
            Tok k;
            std::string key;
            if (!next(k, key)) return false;
            if (k == Tok::End) {
                if (nested) return fail("unexpected end of input, expected `}`");
                return true;
            }
            if (k == Tok::Close) {
                if (!nested) return fail("unexpected `}`");
                return true;
            }
            if (k == Tok::Open) return fail("expected a key, found `{`");
            // Only the bare spelling, in any letter case, is a directive; a quoted "#include" is
            // an ordinary key. The file name is read and dropped so that it is not taken for the
            // next key.
            if (!tok_quoted_ && (ascii_lower(key) == "#include" || ascii_lower(key) == "#base")) {
                // Directives name other files; they are never followed.
                Tok fk;
                std::string file;
                if (!next(fk, file)) return false;
                if (fk != Tok::Text) return fail(fmt::format("expected a file name after `{}`", key));
                continue;
            }
            // A marker may stand between a key and its value or object, as well as after the
            // value, hence the second call below.
            skip_condition();
            Tok vk;
            std::string value;
            if (!next(vk, value)) return false;
            if (vk == Tok::End) return fail(fmt::format("expected a value for key `{}`", key));
            if (vk == Tok::Close) return fail(fmt::format("expected a value for key `{}`, found `}}`", key));
            KvNode node;
            node.key = std::move(key);
            if (vk == Tok::Open) {
                // Each level is a recursive call, so a file of nothing but opening braces and keys
                // could otherwise exhaust the stack. 256 open objects are accepted and the 257th
                // is refused.
                if (++depth_ > 256) return fail("nesting too deep");
                KvObject child;
                if (!parse_entries(child, true)) return false;
                --depth_;
                node.value = std::move(child);
            } else {
                node.value = std::move(value);
            }
            skip_condition();
            // Repeated keys are all kept, in file order. Whether a repeat is an error or the first
            // one wins is decided by the code that reads the tree.
            into.push_back(std::move(node));
        }
    }
};

}  // namespace

// Empty text, or text with only comments, gives an empty object and no error; callers that need a
// top-level key check for it themselves.
Result<KvObject> parse_keyvalues(std::string_view text) {
    KvParser p(text);
    auto doc = p.parse_document();
    if (doc.index() == 1) return Error(std::get<1>(doc).to_string());
    return std::move(std::get<0>(doc));
}

// ---- Numbers and paths ------------------------------------------------------------

std::optional<uint64_t> parse_steam_unsigned(std::string_view text, uint64_t max) {
    // One leading plus is accepted, but "+" alone, a minus sign, blanks and an empty text all give
    // no value. Leading zeros are allowed, so "007" reads as 7.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. For 18446744073709551615 the last step has v =
        // 1844674407370955161 and d = 5, and the limit is the same number, so it passes; with a
        // last digit of 6 the limit drops by one and the text is refused.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    if (v > max) return std::nullopt;
    return v;
}

// ---- Records ------------------------------------------------------------------------

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// 2^63, one past the largest signed 64-bit value. Times must be below it.
constexpr uint64_t kTimeLimit = uint64_t{1} << 63;

// Names a node's kind for "invalid type" messages, quoting the text when it is a string.
std::string describe(const KvNode& n) {
    if (n.is_text()) return fmt::format("string \"{}\"", n.text());
    return "map";
}

// Entries grouped by key, in the order of first appearance; repeated keys
// arrive as several values.
struct Group {
    std::string key;
    // Never empty, since a group is created together with its first value. The pointers refer into
    // the object that was grouped, which must outlive the group.
    std::vector<const KvNode*> values;
};

std::vector<Group> group_entries(const KvObject& obj) {
    std::vector<Group> out;
    std::map<std::string, size_t> index;
    for (const auto& n : obj) {
        // The map gives the position of a key's group in the result, so output order follows the
        // file and not the sort order of the keys. Keys are compared exactly, including letter
        // case.
        auto [it, fresh] = index.emplace(n.key, out.size());
        if (fresh) out.push_back(Group{n.key, {}});
        out[it->second].values.push_back(&n);
    }
    return out;
}

using Fail = std::optional<std::string>;

// Refuses a repeated key. Every reader below reaches its value through this check, so a duplicate
// makes the record fail instead of one value silently winning.
Fail single(const Group& g, std::string_view expected, const KvNode*& out) {
    if (g.values.size() > 1) return fmt::format("invalid type: sequence, expected {}", expected);
    out = g.values.front();
    return std::nullopt;
}

Fail read_text(const Group& g, std::string& out) {
    const KvNode* n = nullptr;
    if (auto f = single(g, "a string", n)) return f;
    if (!n->is_text()) return fmt::format("invalid type: {}, expected a string", describe(*n));
    out = n->text();
    return std::nullopt;
}

Fail text_to_uint(const std::string& t, uint64_t max, uint64_t& out) {
    auto v = parse_steam_unsigned(t, max);
    // The expected type in the message is chosen from max, so a limit other than the two constants
    // would be reported as u64.
    if (!v) return fmt::format("invalid value: \"{}\", expected {}", t, max == kU32Max ? "u32" : "u64");
    out = *v;
    return std::nullopt;
}

Fail read_uint(const Group& g, uint64_t max, uint64_t& out) {
    std::string t;
    if (auto f = read_text(g, t)) return f;
    return text_to_uint(t, max, out);
}

Fail read_flag(const Group& g, bool& out) {
    std::string t;
    if (auto f = read_text(g, t)) return f;
    if (t == "0") out = false;
    else if (t == "1") out = true;
    else return fmt::format("invalid value: \"{}\", expected 0 or 1", t);
    return std::nullopt;
}

// The pointer handed out refers into the parsed document and is valid only as long as that is.
Fail read_object(const Group& g, const KvObject*& out) {
    const KvNode* n = nullptr;
    if (auto f = single(g, "a map", n)) return f;
    if (n->is_text()) return fmt::format("invalid type: {}, expected a map", describe(*n));
    out = &n->object();
    return std::nullopt;
}

// Needs an enum whose known values run from 0 to last_known without a gap, as the number is cast
// directly. With last_known 4, a 7 becomes Other while number still holds 7, so unknown states do
// not fail the record.
template <typename E>
Fail read_enum(const Group& g, uint64_t last_known, SteamEnum<E>& out) {
    uint64_t v = 0;
    if (auto f = read_uint(g, kU64Max, v)) return f;
    out.number = v;
    out.value = v <= last_known ? static_cast<E>(v) : E::Other;
    return std::nullopt;
}

// Only the manifest number is required; unknown keys are ignored.
Fail read_depot(const KvObject& obj, SteamDepot& out) {
    bool have_manifest = false;
    for (const auto& g : group_entries(obj)) {
        if (g.key == "manifest") {
            if (auto f = read_uint(g, kU64Max, out.manifest)) return f;
            have_manifest = true;
        } else if (g.key == "size") {
            uint64_t v = 0;
            if (auto f = read_uint(g, kU64Max, v)) return f;
            out.size = v;
        } else if (g.key == "dlcappid") {
            uint64_t v = 0;
            if (auto f = read_uint(g, kU64Max, v)) return f;
            out.dlcappid = v;
        }
    }
    if (!have_manifest) return std::string("missing field `manifest`");
    return std::nullopt;
}

// Reads every entry of an object field through read_value(key, node).
template <typename F>
Fail read_map(const Group& g, F&& read_value) {
    const KvObject* obj = nullptr;
    if (auto f = read_object(g, obj)) return f;
    for (const auto& inner : group_entries(*obj)) {
        if (auto f = read_value(inner)) return f;
    }
    return std::nullopt;
}

Fail read_depots(const Group& g, std::map<uint64_t, SteamDepot>& out) {
    return read_map(g, [&](const Group& inner) -> Fail {
        uint64_t id = 0;
        // The key itself is the depot id, so a key that is not a number fails the whole record.
        if (auto f = text_to_uint(inner.key, kU64Max, id)) return f;
        const KvObject* obj = nullptr;
        if (auto f = read_object(inner, obj)) return f;
        SteamDepot d;
        if (auto f = read_depot(*obj, d)) return f;
        // Keys are grouped by spelling but stored by number: "5" and "05" are two groups with one
        // id, and the later one replaces the earlier.
        out[id] = d;
        return std::nullopt;
    });
}

Fail read_text_map(const Group& g, std::map<std::string, std::string>& out) {
    return read_map(g, [&](const Group& inner) -> Fail {
        std::string v;
        if (auto f = read_text(inner, v)) return f;
        out[inner.key] = std::move(v);
        return std::nullopt;
    });
}

// The record, or the text of what is wrong with it.
std::variant<SteamApp, std::string> app_record(const KvObject& document) {
    if (document.empty()) return std::string("expected a top-level key");
    // Only the first top-level entry is read, and its key is not checked. Further entries are
    // ignored.
    const KvNode& top = document.front();
    if (top.is_text()) return fmt::format("invalid type: {}, expected a map", describe(top));
    SteamApp app;
    bool have_appid = false, have_installdir = false;
    bool seen_last_updated = false;

    // Parses into a local first, so the optional field is set only when the number was valid.
    auto opt_uint = [](const Group& g, std::optional<uint64_t>& field) -> Fail {
        uint64_t v = 0;
        if (auto f = read_uint(g, kU64Max, v)) return f;
        field = v;
        return std::nullopt;
    };

    for (const auto& g : group_entries(top.object())) {
        const std::string& k = g.key;
        // Each branch leaves its failure here for the single check at the end of the loop. Some
        // branches fill their field even after a failure, which does no harm because the
        // half-filled record is then dropped.
        Fail f;
        if (k == "appid") {
            uint64_t v = 0;
            f = read_uint(g, kU32Max, v);
            app.appid = static_cast<uint32_t>(v);
            have_appid = true;
        } else if (k == "installdir") {
            f = read_text(g, app.installdir);
            have_installdir = true;
        } else if (k == "name") {
            std::string v;
            f = read_text(g, v);
            app.name = std::move(v);
        } else if (k == "LastOwner") {
            f = opt_uint(g, app.last_owner);
        } else if (k == "Universe") {
            SteamEnum<SteamUniverse> e;
            f = read_enum(g, 4, e);
            app.universe = e;
        } else if (k == "LauncherPath") {
            std::string v;
            f = read_text(g, v);
            app.launcher_path = std::move(v);
        } else if (k == "StateFlags") {
            f = opt_uint(g, app.state_flags);
        } else if (k == "LastUpdated" || k == "lastupdated") {
            // The two spellings form two groups, so the repeated-key check in single() cannot see
            // them as one field. This flag does.
            if (seen_last_updated) return std::string("duplicate field `LastUpdated`");
            seen_last_updated = true;
            uint64_t v = 0;
            f = read_uint(g, kU64Max, v);
            // Out-of-range times read as no time at all.
            if (!f && v < kTimeLimit) app.last_updated = SteamTime{v};
        } else if (k == "UpdateResult") {
            f = opt_uint(g, app.update_result);
        } else if (k == "SizeOnDisk") {
            f = opt_uint(g, app.size_on_disk);
        } else if (k == "buildid") {
            f = opt_uint(g, app.buildid);
        } else if (k == "BytesToDownload") {
            f = opt_uint(g, app.bytes_to_download);
        } else if (k == "BytesDownloaded") {
            f = opt_uint(g, app.bytes_downloaded);
        } else if (k == "BytesToStage") {
            f = opt_uint(g, app.bytes_to_stage);
        } else if (k == "BytesStaged") {
            f = opt_uint(g, app.bytes_staged);
        } else if (k == "StagingSize") {
            f = opt_uint(g, app.staging_size);
        } else if (k == "TargetBuildID") {
            f = opt_uint(g, app.target_build_id);
        } else if (k == "AutoUpdateBehavior") {
            SteamEnum<SteamAutoUpdate> e;
            f = read_enum(g, 2, e);
            app.auto_update_behavior = e;
        } else if (k == "AllowOtherDownloadsWhileRunning") {
            SteamEnum<SteamBackgroundDownloads> e;
            f = read_enum(g, 2, e);
            app.allow_other_downloads_while_running = e;
        } else if (k == "ScheduledAutoUpdate") {
            uint64_t v = 0;
            f = read_uint(g, kU64Max, v);
            if (!f) {
                // Unlike LastUpdated, a time out of range fails the record here. Zero is valid and
                // gives an update entry without a time, which differs from the key being absent.
                if (v >= kTimeLimit) return std::string("Exceeded max time");
                SteamScheduledUpdate s;
                if (v != 0) s.at = SteamTime{v};
                app.scheduled_auto_update = s;
            }
        } else if (k == "FullValidateBeforeNextUpdate") {
            bool b = false;
            f = read_flag(g, b);
            app.full_validate_before_next_update = b;
        } else if (k == "FullValidateAfterNextUpdate") {
            bool b = false;
            f = read_flag(g, b);
            app.full_validate_after_next_update = b;
        } else if (k == "InstalledDepots") {
            f = read_depots(g, app.installed_depots);
        } else if (k == "StagedDepots") {
            f = read_depots(g, app.staged_depots);
        } else if (k == "UserConfig") {
            f = read_text_map(g, app.user_config);
        } else if (k == "MountedConfig") {
            f = read_text_map(g, app.mounted_config);
        } else if (k == "InstallScripts") {
            f = read_map(g, [&](const Group& inner) -> Fail {
                uint64_t id = 0;
                if (auto e = text_to_uint(inner.key, kU64Max, id)) return e;
                std::string v;
                if (auto e = read_text(inner, v)) return e;
                app.install_scripts[id] = std::move(v);
                return std::nullopt;
            });
        } else if (k == "SharedDepots") {
            f = read_map(g, [&](const Group& inner) -> Fail {
                uint64_t id = 0, v = 0;
                if (auto e = text_to_uint(inner.key, kU64Max, id)) return e;
                if (auto e = read_uint(inner, kU64Max, v)) return e;
                app.shared_depots[id] = v;
                return std::nullopt;
            });
        }
        // Stops at the first failure, in the order in which keys first appear. Unknown keys match
        // no branch, leave f empty and are passed over.
        if (f) return std::move(*f);
    }
    // Checked after the loop because keys may come in any order. All other fields are optional and
    // keep their defaults when absent.
    if (!have_appid) return std::string("missing field `appid`");
    if (!have_installdir) return std::string("missing field `installdir`");
    return app;
}

}  // namespace

Result<SteamApp> read_steam_app_record(const KvObject& document) {
    auto rec = app_record(document);
    if (rec.index() == 1) return Error(std::move(std::get<1>(rec)));
    return std::move(std::get<0>(rec));
}

// ---- Errors -------------------------------------------------------------------------

namespace {

enum class SteamFile { LibraryFolders, AppManifest };

const char* file_word(SteamFile f) { return f == SteamFile::LibraryFolders ? "library list" : "app manifest"; }

Error no_home_folder() { return Error("No home folder"); }
Error steam_not_found() { return Error("Steam not found"); }

Error read_error(const fs::path& p, const std::error_code& ec) {
    return Error::from_error_code(ec).context(fmt::format("Cannot read {}", p.string()));
}

Error missing_file(SteamFile f, const fs::path& p) { return Error(fmt::format("Missing {}: {}", file_word(f), p.string())); }

Error unexpected_structure(SteamFile f, const fs::path& p) {
    return Error(fmt::format("Unexpected structure in the {}: {}", file_word(f), p.string()));
}

Error cannot_parse(SteamFile f, const fs::path& p, const Error& detail) {
    return Error(fmt::format("Cannot parse the {} {}: {}", file_word(f), p.string(), detail.full()));
}

// Whole file as text, the system error otherwise. Steam writes UTF-8, an
// editor may add a BOM or save UTF-16; bytes that are not UTF-8 stay as they
// are, for the paths in them are names on a Linux disk.
std::variant<std::string, std::error_code> read_steam_text(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    // errno must be read before any other call can change it. On Linux a folder can be opened this
    // way too; the read below then fails with EISDIR.
    if (!fd.valid()) return std::error_code(errno, std::generic_category());
    std::string s;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again and not
            // reported as an error.
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        if (n == 0) break;
        s.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    return decode_outside_text(s, NotUtf8::Bytes).text;
}

// Copies the value, since a later change of the environment may invalidate the pointer from
// getenv. An unset variable gives no value, while one set to nothing gives an empty string.
std::optional<std::string> env_set(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

}  // namespace

// ---- Locator ------------------------------------------------------------------------

Result<std::vector<fs::path>> steam_root_candidates() {
    fs::path home = home_dir();
    if (home.empty()) return no_home_folder();
    fs::path data = env_set("XDG_DATA_HOME") ? fs::path(*env_set("XDG_DATA_HOME")) : home / ".local/share";
    fs::path snap = env_set("SNAP_USER_DATA") ? fs::path(*env_set("SNAP_USER_DATA")) : home / "snap";
    const fs::path candidates[] = {
        home / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
        home / ".var/app/com.valvesoftware.Steam/.steam/steam",
        home / ".var/app/com.valvesoftware.Steam/.steam/root",
        data / "Steam",
        home / ".steam/steam",
        home / ".steam/root",
        home / ".steam/debian-installation",
        snap / "steam/common/.local/share/Steam",
        snap / "steam/common/.steam/steam",
        snap / "steam/common/.steam/root",
    };
    std::vector<fs::path> kept;
    std::vector<fs::path> seen;
    for (const auto& c : candidates) {
        // A Steam folder without steamapps is not a candidate, so an empty leftover folder does
        // not hide a real one further down the list.
        if (!is_dir_followed(c / "steamapps")) continue;
        fs::path key = c;
        std::error_code ec;
        // The same installation is often reachable by several names. If ~/.steam/steam links to
        // /home/u/.local/share/Steam and that folder is already kept, both have the same key and
        // the link is dropped. One level of link is read; if that fails, the path itself is the
        // key.
        if (fs::is_symlink(fs::symlink_status(c, ec))) {
            fs::path target = fs::read_symlink(c, ec);
            if (!ec) key = target;
        }
        bool dup = std::any_of(seen.begin(), seen.end(), [&](const fs::path& s) { return same_path_components(s, key); });
        if (dup) continue;
        seen.push_back(key);
        // Keeps the path as listed, not the link target. List order is priority:
        // locate_steam_root() takes the first one.
        kept.push_back(c);
    }
    return kept;
}

// No candidate is an error here, while steam_root_candidates() reports it as an empty list.
Result<fs::path> locate_steam_root() {
    VORDA_TRY_ASSIGN(auto c, steam_root_candidates());
    if (c.empty() || !is_dir_followed(c.front())) return steam_not_found();
    return c.front();
}

Result<std::vector<fs::path>> read_steam_library_paths(const fs::path& root) {
    const auto F = SteamFile::LibraryFolders;
    fs::path file = root / "steamapps" / "libraryfolders.vdf";
    std::error_code ec;
    // status() follows links. A status error also gives a type that is not a regular file, so it
    // is reported as missing as well.
    if (!fs::is_regular_file(fs::status(file, ec))) return missing_file(F, file);
    auto text = read_steam_text(file);
    if (text.index() == 1) return read_error(file, std::get<1>(text));
    auto doc = parse_keyvalues(std::get<0>(text));
    if (!doc.ok()) return cannot_parse(F, file, doc.error());
    const KvObject& top = doc.value();
    if (top.empty() || top.front().is_text()) return unexpected_structure(F, file);

    // Visit keys in byte order; only a key's first value counts.
    std::map<std::string, const KvNode*> first;
    for (const auto& n : top.front().object()) first.emplace(n.key, &n);
    std::vector<fs::path> out;
    for (const auto& [key, node] : first) {
        // Library entries have numeric keys; other keys beside them are skipped. Byte order puts
        // "10" before "2", and that is the order in which libraries are searched.
        if (!parse_steam_unsigned(key, kU32Max)) continue;
        // One malformed library entry fails the whole list, so callers never work with part of it.
        if (node->is_text()) return unexpected_structure(F, file);
        const KvNode* path_node = nullptr;
        for (const auto& inner : node->object()) {
            if (inner.key == "path") {
                path_node = &inner;
                break;
            }
        }
        if (!path_node || !path_node->is_text()) return unexpected_structure(F, file);
        // The path is taken as written. Whether the folder exists shows only when the library is
        // opened.
        out.emplace_back(path_node->text());
    }
    return out;
}

// Collects app ids from file names alone, in folder order and unsorted; no manifest is opened
// here, so a damaged one cannot stop the listing.
Result<SteamLibrary> open_steam_library(const fs::path& library) {
    fs::path apps = library / "steamapps";
    std::error_code ec;
    fs::directory_iterator it(apps, ec);
    if (ec) return read_error(apps, ec);
    SteamLibrary lib;
    lib.path = library;
    static constexpr std::string_view prefix = "appmanifest_";
    static constexpr std::string_view suffix = ".acf";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return read_error(apps, ec);
        std::string name = it->path().filename().string();
        if (!is_valid_utf8(name)) continue;
        // Prefix and suffix need 16 bytes together. Shorter names must go before the length
        // subtraction below, which is unsigned and would wrap around.
        if (name.size() < prefix.size() + suffix.size()) continue;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
        // For appmanifest_730.acf, 19 bytes long, this takes 19 - 12 - 4 = 3 bytes from offset 12,
        // giving "730". Names whose middle is not a 32-bit number are left out.
        auto id = parse_steam_unsigned(
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - suffix.size()), kU32Max);
        if (id) lib.app_ids.push_back(static_cast<uint32_t>(*id));
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends before its own
    // check runs. Without this test a partly read folder would pass as complete.
    if (ec) return read_error(apps, ec);
    return lib;
}

// Syntax errors and records with missing or invalid fields are both reported as parse errors with
// the file path; only a failed open or read gives a read error.
Result<SteamApp> read_steam_app_manifest(const fs::path& manifest) {
    const auto F = SteamFile::AppManifest;
    auto text = read_steam_text(manifest);
    if (text.index() == 1) return read_error(manifest, std::get<1>(text));
    auto doc = parse_keyvalues(std::get<0>(text));
    if (!doc.ok()) return cannot_parse(F, manifest, doc.error());
    auto rec = read_steam_app_record(doc.value());
    if (!rec.ok()) return cannot_parse(F, manifest, rec.error());
    return std::move(rec).value();
}

// An id that is not in the library's list gives an empty optional, not an error. A listed app
// whose manifest cannot be read or parsed is an error, which also covers a file removed since the
// folder was scanned.
Result<std::optional<SteamApp>> steam_library_app(const SteamLibrary& library, uint32_t app_id) {
    if (std::find(library.app_ids.begin(), library.app_ids.end(), app_id) == library.app_ids.end())
        return std::optional<SteamApp>();
    auto app = read_steam_app_manifest(library.path / "steamapps" / fmt::format("appmanifest_{}.acf", app_id));
    if (!app.ok()) return app.take_error();
    return std::optional<SteamApp>(std::move(app).value());
}

Result<std::optional<std::pair<SteamApp, SteamLibrary>>> find_steam_app(const fs::path& root, uint32_t app_id) {
    using Found = std::optional<std::pair<SteamApp, SteamLibrary>>;
    VORDA_TRY_ASSIGN(auto paths, read_steam_library_paths(root));
    for (const auto& p : paths) {
        auto lib = open_steam_library(p);
        // A library that cannot be opened, such as one on an unmounted disk, is skipped so that
        // the others are still searched.
        if (!lib.ok()) continue;
        auto app = steam_library_app(lib.value(), app_id);
        // A bad manifest for this very app ends the search, even if a later library also lists the
        // app.
        if (!app.ok()) return app.take_error();
        // The first library that lists the app wins. Its record is returned with the library,
        // because the install folder is built from both.
        if (app.value()) return Found(std::make_pair(std::move(*app.value()), std::move(lib.value())));
    }
    return Found();
}

// Builds the path only; it does not look at the disk, so the folder may not exist.
fs::path steam_app_install_dir(const SteamLibrary& library, const SteamApp& app) {
    return library.path / "steamapps" / "common" / app.installdir;
}

}  // namespace vorda
