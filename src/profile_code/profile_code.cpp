/*
 * Turns a shared mod list with its config files into a zip archive and into the Base64 text
 * Thunderstore stores, and reads both back. Reading peels off one layer at a time: the stored text
 * is decoded to archive bytes, the bytes go into a temporary file, the archive's entries are
 * checked, and the YAML list inside becomes a SharedProfile to which the config files are added.
 * Writing takes the same layers the other way. A reader stops at the first thing it refuses and
 * returns an error, so a caller gets a whole profile or none. The two network functions move the
 * stored text without looking inside it; what they share with the parsers is the check of a code's
 * form.
 */
#include "profile_code/profile_code.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "lib/base64.hpp"
#include "lib/fsutil.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "profiles/profiles.hpp"
#include "scope/scope.hpp"
#include "ts/install.hpp"
#include "ts/mod_folders.hpp"
#include "ts/zip_read.hpp"
#include "ts/zip_write.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The detail becomes the inner error and the fixed message the context around it, so a refusal
// keeps its constant text and still says what was wrong.
Error detailed(std::string detail, const char* message) { return Error(std::move(detail)).context(message); }

// ---- export.r2x ----

bool is_noncharacter(uint32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// A profile name as a mod list carries it, read or written: without control
// characters, which no profile name keeps (a raw CR does not even survive
// the YAML writer), and without Unicode noncharacters, which the YAML writer
// turns into U+FFFD. What is written then reads back as the same name.
std::string list_profile_name(std::string_view name) {
    const std::string cleaned = remove_control_chars(name);
    std::string out;
    out.reserve(cleaned.size());
    for (size_t i = 0; i < cleaned.size();) {
        Utf8Char c = decode_utf8_at(cleaned, i);
        // Bytes that do not decode have no code point and are copied as they are; a decoded
        // noncharacter is what gets dropped. The loop moves on by c.len in both cases.
        if (!c.cp || !is_noncharacter(*c.cp)) out.append(cleaned, i, c.len);
        i += c.len;
    }
    return out;
}

// Takes one to nine decimal digits and gives none for a missing node, a sign, a blank or a longer
// number. Nine digits end at 999999999, so the conversion cannot overflow.
std::optional<uint64_t> version_part(const YAML::Node& n) {
    if (!n || !n.IsScalar()) return std::nullopt;
    const std::string& s = n.Scalar();
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::strtoull(s.c_str(), nullptr, 10);
}

// Keys it does not look for are ignored, but one bad entry refuses the whole list. Entries without
// a usable name are reported by their position counted from 1, later problems by the mod's key.
Result<SharedProfile> read_list(const YAML::Node& root) {
    if (!root.IsMap()) return detailed("the document is not a mapping", kNotAModList);
    SharedProfile out;
    // A missing profileName is accepted and leaves the name empty. A key with nothing after it is
    // a null node, not a scalar, and is refused.
    if (YAML::Node name = root["profileName"]) {
        if (!name.IsScalar()) return detailed("profileName is not a text", kNotAModList);
        if (!is_valid_utf8(name.Scalar())) return detailed("profileName is not UTF-8", kNotAModList);
        out.name = list_profile_name(name.Scalar());
    }
    YAML::Node mods = root["mods"];
    if (!mods) return detailed("no mods", kNotAModList);
    if (!mods.IsSequence()) {
        // "mods:" with nothing after it is an empty list.
        if (mods.IsNull()) return out;
        return detailed("mods is not a list", kNotAModList);
    }
    std::set<std::string> seen;
    size_t index = 0;
    for (const YAML::Node& item : mods) {
        ++index;
        if (!item.IsMap()) return detailed(fmt::format("entry {} is not a mapping", index), kNotAModList);
        YAML::Node name = item["name"];
        if (!name || !name.IsScalar()) return detailed(fmt::format("entry {} has no name", index), kNotAModList);
        const std::string key = name.Scalar();
        // The split is at the first dash, so "A-B-C" gives namespace "A" and name "B-C". Without a
        // dash both fields stay empty, and the entry is refused once its version has been read.
        size_t dash = key.find('-');
        ModRef m;
        if (dash != std::string::npos) {
            m.namespace_ = key.substr(0, dash);
            m.name = key.substr(dash + 1);
        }
        YAML::Node version = item["version"];
        if (!version || !version.IsMap()) return detailed(fmt::format("{} has no version", key), kNotAModList);
        auto major = version_part(version["major"]);
        auto minor = version_part(version["minor"]);
        auto patch = version_part(version["patch"]);
        if (!major || !minor || !patch)
            return detailed(fmt::format("{} has no major.minor.patch version", key), kNotAModList);
        // Built again from the numbers, which drops leading zeros: "01", "2" and "003" become
        // "1.2.3".
        m.version = fmt::format("{}.{}.{}", *major, *minor, *patch);
        // The dash test has to stay in this condition, as m has neither namespace nor name without
        // one. The key goes into the error as lossy UTF-8 because the file may hold other bytes.
        if (dash == std::string::npos || !check_mod_key(key).ok() || !is_valid_ts_name(m))
            return detailed(lossy_utf8_text(key), kBadModNameInList);
        m.enabled = true;
        // An entry without this key counts as enabled. yaml-cpp's bool conversion also takes words
        // such as "yes" and "off", and it returns false for anything it cannot read instead of
        // throwing.
        if (YAML::Node enabled = item["enabled"]) {
            bool on = true;
            if (!enabled.IsScalar() || !YAML::convert<bool>::decode(enabled, on))
                return detailed(fmt::format("{}: enabled is not true or false", key), kNotAModList);
            m.enabled = on;
        }
        // Keys are compared without regard to ASCII case and the first entry wins. A repeated
        // entry is dropped here, after it has passed the same checks as the others.
        if (!seen.insert(ascii_lower(key)).second) continue;
        out.mods.push_back(std::move(m));
    }
    return out;
}

// ---- Archive entries ----

// The path of an entry as it would land in the profile, "\" read as "/";
// none (with the refusal) when it could leave the profile or is unusable.
Result<std::string> entry_path(const std::string& raw) {
    // Names that are not UTF-8 are read as CP437, the traditional code page of zip names. This
    // comes before the checks, so they see the name the rest of the code will use.
    std::string name = is_valid_utf8(raw) ? raw : cp437_to_utf8(raw);
    // Done before the tests below, because they look for "/" alone: "a\..\b" becomes "a/../b" and
    // is refused for its second part.
    for (char& c : name)
        if (c == '\\') c = '/';
    if (name.find('\0') != std::string::npos || raw.find('\0') != std::string::npos)
        return detailed(lossy_utf8_text(name), kEntryLeavesProfile);
    if (!name.empty() && name[0] == '/') return detailed(name, kEntryLeavesProfile);
    // A drive letter or any other colon: no name of a profile has one.
    if (name.find(':') != std::string::npos) return detailed(name, kEntryLeavesProfile);
    // A part has to be exactly ".." to refuse the entry, so a name such as "a..b" passes.
    for (std::string_view part : split_to_slices(name, '/'))
        if (part == "..") return detailed(name, kEntryLeavesProfile);
    return name;
}

bool is_link_entry(const ZipEntryInfo& info) {
    // The upper 16 bits hold a Unix mode, whose file type is masked out with 0170000 and compared
    // with the type of a symbolic link. Attributes of 0xA1FF0000 give mode 0120777 and so a link.
    uint32_t mode = info.external_attributes >> 16;
    // Unix-made entries keep the file type in the upper half; others may too.
    if (info.opsys != 3 && mode == 0) return false;
    return (mode & 0170000) == 0120000;
}

// Temporary file holding the bytes, removed when dropped.
class TempArchive {
public:
    static Result<TempArchive> write(std::string_view bytes) {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string tmpl = (base / "vorda-profile-XXXXXX").native();
        int fd = ::mkstemp(tmpl.data());
        if (fd < 0) return Error::from_errno(errno).context("Cannot create a temporary file");
        // Takes over the path as soon as mkstemp has filled in the X's and made the file, so a
        // failed write still removes it. UniqueFd is declared later and therefore closes the
        // descriptor before t can unlink the file.
        TempArchive t{fs::path(tmpl)};
        UniqueFd owner(fd);
        if (int err = write_all(owner.get(), bytes)) return io_error("Cannot write: {}", t.path_, err);
        return t;
    }
    // The source's path is cleared by hand, since a moved-from path has no promised value. If it
    // kept the name, its destructor would delete the file the new owner still needs.
    TempArchive(TempArchive&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempArchive(const TempArchive&) = delete;
    TempArchive& operator=(const TempArchive&) = delete;
    ~TempArchive() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }

private:
    explicit TempArchive(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

// Unpacks one entry into memory and takes its real size off the budget. The caller passes the same
// budget for all entries it reads, so the limit holds for their sum, whatever sizes the archive
// declares.
Result<std::string> read_entry(const ZipArchive& zip, uint64_t index, uint64_t& budget) {
    VORDA_TRY_ASSIGN(ZipEntryReader reader, zip.open_entry(index));
    std::string out;
    char buf[65536];
    while (true) {
        auto n = reader.read(buf, sizeof buf);
        if (!n.ok()) return std::move(n).error().context(kNotAProfileFile);
        if (*n == 0) break;
        // Tested before the subtraction, which would otherwise wrap around on an unsigned number.
        // The chunk that goes over is not added.
        if (*n > budget) return Error(kArchiveTooLarge);
        budget -= *n;
        out.append(buf, *n);
    }
    return out;
}

bool starts_with_config_folder(const std::string& path) {
    // The folder is matched without regard to ASCII case. The path must be longer than the prefix,
    // so there is something left to name a file.
    const std::string_view prefix = kSharedConfigFolder;
    return path.size() > prefix.size() && ascii_iequals(std::string_view(path).substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> parse_profile_code(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    std::string_view t = trim_unicode(text);
    // With the length fixed at 36, the 32 digits and 4 hyphens fill the text exactly: the hyphens
    // are expected at offsets 8, 13, 18 and 23, and the index never runs past the end.
    static constexpr size_t kGroups[5] = {8, 4, 4, 4, 12};
    if (t.size() != 36) return std::nullopt;
    size_t at = 0;
    for (size_t g = 0; g < 5; ++g) {
        for (size_t i = 0; i < kGroups[g]; ++i, ++at)
            if (!is_hex(t[at])) return std::nullopt;
        if (g < 4) {
            if (t[at] != '-') return std::nullopt;
            ++at;
        }
    }
    return ascii_lower(t);
}

Result<SharedProfile> parse_profile_list_yaml(std::string_view bytes) {
    // A list edited by hand on Windows may come in UTF-16 or in the
    // Windows-1252 code page: its names read as they were written.
    std::string text = decode_outside_text(bytes, NotUtf8::Windows1252).text;
    // yaml-cpp reports bad syntax and bad node access by throwing. Reading the list stays inside
    // the try as well, so that callers see an Error in both cases.
    try {
        YAML::Node root = YAML::Load(text);
        return read_list(root);
    } catch (const YAML::Exception& e) {
        return detailed(e.what(), kNotAModList);
    }
}

// Writes the name and the mods; the config files, left_out and local_mods are not part of the
// list.
std::string write_profile_list_yaml(const SharedProfile& profile) {
    YAML::Emitter out;
    out << YAML::BeginMap;
    out << YAML::Key << "profileName" << YAML::Value << list_profile_name(profile.name);
    out << YAML::Key << "mods" << YAML::Value << YAML::BeginSeq;
    for (const ModRef& m : profile.mods) {
        std::vector<std::string> parts;
        for (std::string_view p : split_to_slices(m.version, '.')) parts.emplace_back(p);
        out << YAML::BeginMap;
        out << YAML::Key << "name" << YAML::Value << m.key();
        out << YAML::Key << "version" << YAML::Value << YAML::BeginMap;
        static const char* const kParts[3] = {"major", "minor", "patch"};
        for (size_t i = 0; i < 3; ++i) {
            // Missing parts are written as 0 and parts after the third are dropped, so "1.2"
            // becomes 1, 2, 0. strtoull stops at the first character that is no digit and would
            // turn "3-beta" into 3, so callers should check versions first.
            uint64_t v = i < parts.size() ? std::strtoull(parts[i].c_str(), nullptr, 10) : 0;
            out << YAML::Key << kParts[i] << YAML::Value << v;
        }
        out << YAML::EndMap;
        out << YAML::Key << "enabled" << YAML::Value << m.enabled;
        out << YAML::EndMap;
    }
    out << YAML::EndSeq << YAML::EndMap;
    return std::string(out.c_str()) + "\n";
}

Result<SharedProfile> read_profile_archive_file(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return io_error("Cannot read: {}", file, errno);
    // A folder, pipe or device is turned away before anything tries to open it as an archive.
    if (!S_ISREG(st.st_mode)) return detailed(path_display(file), kNotAProfileFile);
    if (static_cast<uint64_t>(st.st_size) > kMaxProfileArchiveBytes) return Error(kArchiveTooLarge);
    bool not_a_zip = false;
    auto opened = ZipArchive::open(file, &not_a_zip);
    if (!opened.ok()) {
        if (not_a_zip) return std::move(opened).error().context(kNotAProfileFile);
        return std::move(opened).error().context(fmt::format("Cannot read: {}", path_display(file)));
    }
    ZipArchive zip = std::move(opened).value();

    // Every entry is looked at before any is read.
    const uint64_t count = zip.entry_count();
    if (count > kMaxProfileArchiveEntries) return Error(kTooManyEntries);
    std::optional<uint64_t> list_index;
    std::map<std::string, uint64_t> config_entries;  // relative path -> index (a later entry wins)
    std::vector<std::string> left_out;
    uint64_t declared = 0;
    for (uint64_t i = 0; i < count; ++i) {
        auto info = zip.entry(i);
        if (!info.ok()) return std::move(info).error().context(kNotAProfileFile);
        VORDA_TRY_ASSIGN(std::string path, entry_path(info->raw_name));
        if (is_link_entry(*info)) return detailed(path, kEntryIsLink);
        // Compared by subtraction because declared never exceeds the limit, while adding a huge
        // declared size could wrap around. With 60 MiB counted so far, an entry of 4 MiB still
        // fits and one byte more is refused.
        if (info->size > kMaxProfileArchiveUnpacked - declared) return Error(kArchiveTooLarge);
        declared += info->size;
        if (path.empty() || path.back() == '/') continue;  // a folder
        // The list's name must match exactly, in case too. If it occurs twice, the later entry is
        // used.
        if (path == kProfileListEntry) {
            list_index = i;
        } else if (starts_with_config_folder(path)) {
            // The prefix is put into its fixed spelling and the rest kept: "bepinex/CONFIG/a.cfg"
            // becomes "BepInEx/config/a.cfg". Entries that differ in the prefix's case alone
            // therefore share one map key.
            std::string rel = std::string(kSharedConfigFolder) + path.substr(std::strlen(kSharedConfigFolder));
            if (Status ok = check_manifest_path(rel); !ok.ok()) return detailed(path, kEntryLeavesProfile);
            config_entries[rel] = i;
        } else {
            // These entries are reported by path and their bytes are never unpacked, though their
            // declared sizes count towards the limit.
            left_out.push_back(path);
        }
    }
    if (!list_index) return Error(kNoProfileList);

    uint64_t budget = kMaxProfileArchiveUnpacked;
    VORDA_TRY_ASSIGN(std::string yaml, read_entry(zip, *list_index, budget));
    VORDA_TRY_ASSIGN(SharedProfile profile, parse_profile_list_yaml(yaml));
    // The map is ordered by path, which gives config_files the sorted order SharedProfile
    // promises.
    for (const auto& [rel, index] : config_entries) {
        VORDA_TRY_ASSIGN(std::string bytes, read_entry(zip, index, budget));
        profile.config_files.emplace_back(rel, std::move(bytes));
    }
    profile.left_out = std::move(left_out);
    return profile;
}

Result<SharedProfile> read_profile_archive_bytes(std::string_view bytes) {
    if (bytes.size() > kMaxProfileArchiveBytes) return Error(kArchiveTooLarge);
    // A quick test for the first two letters of a zip signature, which spares writing a temporary
    // file for plainly different bytes. Opening the archive does the real check.
    if (bytes.size() < 4 || bytes.substr(0, 2) != "PK") return Error(kNotAProfileFile);
    VORDA_TRY_ASSIGN(TempArchive tmp, TempArchive::write(bytes));
    // The archive is opened by path, so tmp has to live until this call has returned; its
    // destructor then removes the file.
    return read_profile_archive_file(tmp.path());
}

Result<SharedProfile> read_profile_code_text(std::string_view stored) {
    // The text may have passed through an editor: a BOM, UTF-16 or CRLF.
    const std::string decoded = decode_outside_text(stored, NotUtf8::Replace).text;
    std::string_view text = decoded;
    size_t eol = text.find('\n');
    std::string_view first = text.substr(0, eol);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    // A text without any line feed must be refused here, as the lines below use eol as a real
    // offset.
    if (first != kProfileCodeHeader || eol == std::string_view::npos) return Error(kNotProfileCodeText);
    std::string body;
    body.reserve(text.size() - eol);
    // Line breaks and blanks are dropped, so Base64 wrapped into lines is joined again before the
    // strict decoder sees it.
    for (char c : text.substr(eol + 1))
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    auto zip = base64_decode_strict(body);
    if (!zip.ok() || zip->empty()) return Error(kProfileCodeNotBase64);
    return read_profile_archive_bytes(*zip);
}

Result<std::string> build_profile_archive(const SharedProfile& profile) {
    const std::string yaml = write_profile_list_yaml(profile);
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    fs::path file = base / (".vorda-profile-" + random_alnum(8) + ".r2z");
    // Declared before the writer runs, so the file is unlinked on every return from here on, after
    // a failed add as well as after a successful read.
    struct Remove {
        fs::path p;
        ~Remove() { ::unlink(p.c_str()); }
    } remove{file};
    {
        // The inner block ends the writer's life before the file is read back.
        ZipWriter w;
        VORDA_TRY(w.open(file));
        VORDA_TRY(w.add(kProfileListEntry, yaml));
        for (const auto& [rel, bytes] : profile.config_files) VORDA_TRY(w.add(rel, bytes));
        VORDA_TRY(w.finish().context("Cannot write the profile file"));
    }
    VORDA_TRY_ASSIGN(std::string bytes, read_file(file));
    // The packed size is held to the same limit the readers apply, so a file made here is not
    // refused for its packed size.
    if (bytes.size() > kMaxProfileArchiveBytes) return Error(kArchiveTooLarge);
    return bytes;
}

std::string profile_code_text(std::string_view archive) {
    // The single line feed after the header is where read_profile_code_text splits the text again.
    return std::string(kProfileCodeHeader) + "\n" + base64_encode(archive, false, true);
}

// ---- Thunderstore's storage of profile codes ----

Result<std::string> fetch_profile_code_text(const TsClient& client, std::string_view code, const CancelFlag& cancel) {
    // The URL is built from the parsed key, which holds just hex digits and hyphens and so needs
    // no escaping.
    auto key = parse_profile_code(code);
    if (!key) return Error(kNotAProfileCode);
    const std::string url = client.base_url + "/api/experimental/legacyprofile/get/" + *key + "/";
    std::string body;
    // The body is collected chunk by chunk. A retry empties it first, or the start of a broken
    // attempt would stand before the next answer and count towards the size limit.
    auto res = ts_get(
        client, url, TsRequestKind::Download,
        [&](std::string_view chunk) -> Status {
            // body never grows past the limit, so this difference cannot wrap around.
            if (chunk.size() > kMaxProfileCodeTextBytes - body.size()) return Error(kArchiveTooLarge);
            body.append(chunk);
            return {};
        },
        cancel, {}, [&](const RetryNotice&) { body.clear(); });
    if (!res.ok()) return std::move(res).error();
    if (res->status == 404) return detailed(*key, kUnknownProfileCode);
    if (res->status == 429) return Error(kProfileCodeRateLimited);
    if (res->status != 200) return thunderstore_http_error("profile code", res->status, res->body);
    return body;
}

Result<std::string> upload_profile_code_text(const TsClient& client, std::string_view text, const CancelFlag& cancel) {
    HttpRequest req;
    req.method = "POST";
    req.url = client.base_url + "/api/experimental/legacyprofile/create/";
    req.headers.emplace_back("Content-Type", "application/octet-stream");
    req.headers.emplace_back("Accept", "application/json");
    req.body = std::string(text);
    req.connect_timeout_ms = 20000;
    req.idle_timeout_s = 60;
    req.answer_wait_s = 120;
    // The expected answer is a small JSON object with the key, so 64 KiB is ample.
    req.max_body_bytes = 65536;
    req.cancel = cancel;
    auto res = client.agent->send(req);
    if (!res.ok()) {
        Error e = std::move(res).error();
        // A cancel goes back as it is, so that it does not read as a network failure.
        if (e.is_cancelled()) return e;
        return std::move(e).context("Cannot reach Thunderstore");
    }
    if (res->status == 429) return Error(kProfileCodeRateLimited);
    if (res->status != 200 && res->status != 201) return thunderstore_http_error("profile code", res->status, res->body);
    auto doc = parse_json_value_bytes(res->body);
    // The pointer leads into doc, which must stay alive while it is used. A body that is no JSON
    // object ends in the same error as one without a key.
    const JsonValue* key = doc.ok() && doc->is_object() ? doc->find("key") : nullptr;
    if (!key || !key->is_string()) return unexpected_response_error("profile code");
    // The key goes through the same parser as one typed by a user, so what is returned is in lower
    // case and is accepted by fetch_profile_code_text.
    auto parsed = parse_profile_code(key->string);
    if (!parsed) return unexpected_response_error("profile code");
    return *parsed;
}

}  // namespace vorda
