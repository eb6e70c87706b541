// Every state file of the configuration folder, written by the roads that
// change it, over each state the file can be in at that moment: what ends up
// where, and what the caller is told. A file kept elsewhere behind a symbolic
// link is written where the link leads and the link stays; a removal of a
// secret takes it out of that file or fails.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "config/config_edit.hpp"
#include "diagnostics/crash.hpp"
#include "lib/localtime.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "mods/mods.hpp"
#include "push/discord.hpp"
#include "schedule/schedule.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr std::chrono::milliseconds kShortWait{100};

// One state file and the roads that change it. The seeded file holds two
// entries, `keep` and `gone`; `write` adds the entry `added`, `remove` (for
// the files that hold secrets or a plan the user cancels) takes `gone` out.
struct Member {
    std::string file;  // its name in the configuration folder
    std::string lock;  // its lock file's name there
    bool private_file;
    bool versioned;
    bool waits_for_lock;  // its roads wait for the lock for as long as it is held
    bool removal_always_writes;  // a removal writes the file even with nothing to remove
    std::string seeded;
    std::string keep, gone, added;  // texts that show each entry in the file
    std::function<Status()> write;
    std::function<Status()> remove;  // empty: no removal road
    // How a removal over a damaged file fails, when it does: the file set
    // aside may still hold the secret, which only the user can delete.
    std::string removal_over_damaged_told = {};
    // The file holding `gone` only, for the members with a removal road:
    // taking out the last entry still writes where a link leads.
    std::string seeded_last = {};
    // The seeded file with one key given twice in the same object.
    std::string repeated = {};
    // config.json reads a repeated key as its last value, as it always has.
    bool repeated_keys_read = false;
    // How a change over a file that is not UTF-8 fails, when such a file
    // stays in place (as one that cannot be read at all) instead of being set aside.
    std::string not_utf8_told = {};
};

// `text` with its first `from` replaced by `to`.
std::string replaced_once(std::string text, const std::string& from, const std::string& to) {
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
    return text.replace(at, from.size(), to);
}

// The seeded map with its `gone-profile` entry renamed to a second `keep-profile`.
std::string with_repeated_key(const std::string& seeded) {
    return replaced_once(seeded, R"("gone-profile":)", R"("keep-profile":)");
}

Credentials token_login(const std::string& server, const std::string& token) {
    Credentials c;
    c.server = server;
    c.kind = AuthKind::Token;
    c.access = token;
    c.login = "someone";
    return c;
}

Profile profile_named(const std::string& id) {
    Profile p;
    p.id = id;
    p.name = id;
    p.path = config_dir() / "profiles" / id;
    return p;
}

std::vector<Member> members() {
    std::vector<Member> out;
    {
        AppConfig seeded;
        seeded.profiles = {profile_named("keep-profile"), profile_named("gone-profile")};
        out.push_back({"config.json", "config.lock", true, true, false, false, config_file_text(seeded).value(),
                       "keep-profile", "gone-profile", "added-profile",
                       [] {
                           // A writer holding its whole configuration, as every program does.
                           static const AppConfig whole = [] {
                               AppConfig c;
                               c.profiles = {profile_named("keep-profile")};
                               return c;
                           }();
                           ConfigEditOptions options;
                           options.whole_copy = &whole;
                           options.lock_wait = kShortWait;
                           auto edited = edit_config_file(
                               [](AppConfig& c) -> Status {
                                   c.profiles.push_back(profile_named("added-profile"));
                                   return {};
                               },
                               options);
                           if (!edited.ok()) return Status(std::move(edited).error());
                           return Status();
                       },
                       {}});
        out.back().repeated = replaced_once(out.back().seeded, "{", R"({"profiles": [],)");
        out.back().repeated_keys_read = true;
        out.back().not_utf8_told = "Settings cannot be saved because config.json cannot be loaded: Cannot read: ";
    }
    {
        CredentialsMap seeded{{"https://keep.example", token_login("https://keep.example", "keep-token")},
                              {"https://gone.example", token_login("https://gone.example", "gone-token")}};
        out.push_back({"credentials.json", "auth.lock", true, false, true, false, credentials_file_text(seeded), "keep-token",
                       "gone-token", "added-token",
                       []() -> Status {
                           // The login's save, as the desktop and vorda-cli make it.
                           TokenStore store = TokenStore::in_config_dir();
                           VORDA_TRY_ASSIGN(AuthLock lock, lock_credentials_store(store));
                           return save_credentials(store, token_login("https://added.example", "added-token"));
                       },
                       [] { return log_out_of_server(TokenStore::in_config_dir(), "https://gone.example/"); },
                       "credentials.json could not be read and was set aside at "});
        out.back().seeded_last = credentials_file_text(
            {{"https://gone.example", token_login("https://gone.example", "gone-token")}});
        out.back().repeated = replaced_once(out.back().seeded, R"("https://gone.example":)", R"("https://keep.example":)");
        out.back().not_utf8_told = "Cannot read: ";
    }
    out.push_back({"holds.json", "holds.lock", false, false, false, false,
                   R"({"keep-profile": ["keep-mod"], "gone-profile": ["gone-mod"]})", "keep-mod", "gone-mod",
                   "added-mod",
                   [] {
                       auto held = set_mod_hold("added-profile", "Added", "Added-Mod", true, "test", kShortWait);
                       if (!held.ok()) return Status(held.take_error());
                       return Status();
                   },
                   {}});
    out.back().repeated = with_repeated_key(out.back().seeded);
    out.push_back({"webhooks.json", "webhooks.lock", true, false, false, true,
                   R"({"keep-profile": "https://discord.com/api/webhooks/1/keep-hook",)"
                   R"( "gone-profile": "https://discord.com/api/webhooks/2/gone-hook"})",
                   "keep-hook", "gone-hook", "added-hook",
                   [] {
                       return set_webhook_url("added-profile", std::string("https://discord.com/api/webhooks/3/added-hook"),
                                              kShortWait);
                   },
                   [] { return set_webhook_url("gone-profile", std::nullopt, kShortWait); },
                   "webhooks.json could not be read and was set aside at "});
    out.back().seeded_last = R"({"gone-profile": "https://discord.com/api/webhooks/2/gone-hook"})";
    out.back().repeated = with_repeated_key(out.back().seeded);
    out.push_back({"schedule.json", "schedule.lock", false, false, false, false,
                   R"({"keep-profile": {"at": "2030-01-04T18:00:00+01:00", "message": "keep-note"},)"
                   R"( "gone-profile": {"at": "2030-01-04T18:00:00+01:00", "message": "gone-note"}})",
                   "keep-note", "gone-note", "added-note",
                   [] {
                       return set_scheduled_publish("added-profile", Scheduled{"2030-01-04T18:00:00+01:00", "added-note"},
                                                    kShortWait);
                   },
                   [] { return set_scheduled_publish("gone-profile", std::nullopt, kShortWait); }});
    out.back().seeded_last = R"({"gone-profile": {"at": "2030-01-04T18:00:00+01:00", "message": "gone-note"}})";
    out.back().repeated = with_repeated_key(out.back().seeded);
    // The scheduled publishes being carried out, beside schedule.json and
    // under its lock: a run's claim adds one; a run that ended before its
    // commit puts its request back and gives the claim up.
    out.push_back({"schedule-claims.json", "schedule.lock", false, false, true, false,
                   R"({"keep-profile": {"at": "2001-01-04T18:00:00+01:00", "message": "keep-note"},)"
                   R"( "gone-profile": {"at": "2001-01-04T18:00:00+01:00", "message": "gone-note"}})",
                   "keep-note", "gone-note", "added-note",
                   []() -> Status {
                       // Due in schedule.json, and claimed as `vorda-cli schedule run` claims it.
                       const fs::path schedule = schedule_file_path();
                       fs::remove(schedule);
                       write_text(schedule,
                                  schedule_json({{"added-profile", Scheduled{"2001-01-04T18:00:00+01:00", "added-note"}}}));
                       VORDA_TRY_ASSIGN(std::optional<Scheduled> claimed,
                                        claim_scheduled_publish("added-profile", local_now()));
                       if (!claimed) return Error("the due request was not claimed");
                       return {};
                   },
                   []() -> Status {
                       auto put = put_back_scheduled_publish("gone-profile",
                                                             Scheduled{"2001-01-04T18:00:00+01:00", "gone-note"});
                       if (!put.ok()) return Status(std::move(put).error());
                       return {};
                   }});
    out.back().seeded_last = R"({"gone-profile": {"at": "2001-01-04T18:00:00+01:00", "message": "gone-note"}})";
    out.back().repeated = with_repeated_key(out.back().seeded);
    out.push_back({"crash_seen.json", "crash_seen.lock", false, false, false, false,
                   R"({"keep-profile": 1700000000000000000, "gone-profile": 1700000000000000001})", "keep-profile",
                   "gone-profile", "added-profile",
                   [] { return mark_crash_seen("added-profile", 1700000000000000002, kShortWait); }, {}});
    out.back().repeated = with_repeated_key(out.back().seeded);
    return out;
}

enum class State {
    Missing,
    Present,
    BomCrlf,
    Damaged,
    RepeatedKey,
    NotUtf8,
    Newer,
    Locked,
    WorkingLink,
    DanglingLink,
    LinkFolderGone,
    LinkToDamaged,
    LinkToLastEntry
};

const char* state_name(State s) {
    switch (s) {
    case State::Missing: return "missing";
    case State::Present: return "present";
    case State::BomCrlf: return "present, with a BOM and CRLF line ends";
    case State::Damaged: return "damaged";
    case State::RepeatedKey: return "with a repeated entry";
    case State::NotUtf8: return "not UTF-8";
    case State::Newer: return "written by a newer version";
    case State::Locked: return "locked by another program";
    case State::WorkingLink: return "a working link";
    case State::DanglingLink: return "a link whose file is gone";
    case State::LinkFolderGone: return "a link whose folder is gone";
    case State::LinkToDamaged: return "a link to a damaged file";
    case State::LinkToLastEntry: return "a link to a file holding one entry";
    }
    return "?";
}

// Where the write lands: the file in the configuration folder, the file a
// link leads to, or nowhere (the file or the link's file as it was).
enum class Where { ConfigFolder, LinkedFile, Nowhere };

struct Expect {
    Where where;
    const char* told;  // "" for success; else how the failure's full text begins
    bool set_aside;
};

// Files and folders of one row.
struct Paths {
    fs::path file, lock, link_folder, kept, gone_folder;
};

Paths paths_of(const Member& m) {
    Paths p;
    p.file = config_dir() / m.file;
    p.lock = config_dir() / m.lock;
    p.link_folder = config_dir().parent_path() / "dotfiles" / "vorda";
    p.kept = p.link_folder / m.file;
    p.gone_folder = config_dir().parent_path() / "gone";
    return p;
}

constexpr const char* kDamaged = "{\"keep-profile\": [ this was cut sho";

// The text of the member's file in a state that cannot be read as it is.
std::string damaged_text(const Member& m, State state) {
    switch (state) {
    case State::RepeatedKey: return m.repeated;
    // One text of the seeded file with a byte that UTF-8 never has.
    case State::NotUtf8: return replaced_once(m.seeded, m.keep, m.keep + "\xFF");
    default: return kDamaged;
    }
}

// The text as an editor on Windows saves it: a UTF-8 BOM and CRLF line ends.
std::string with_bom_and_crlf(const std::string& text) {
    std::string out = "\xEF\xBB\xBF";
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
        if (c == '{' && out.size() == 4) out += "\r\n  ";
    }
    return out + "\r\n";
}

std::vector<fs::path> set_asides(const Member& m, const Paths& p) {
    std::vector<fs::path> out;
    for (const fs::path& dir : {p.file.parent_path(), p.link_folder}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().starts_with(m.file + ".broken-")) out.push_back(e.path());
    }
    return out;
}

std::vector<fs::path> temporaries(const Paths& p) {
    std::vector<fs::path> out;
    for (const fs::path& dir : {p.file.parent_path(), p.link_folder}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path());
    }
    return out;
}

void clear_row(const Member& m, const Paths& p) {
    fs::remove(p.file);
    fs::remove_all(p.link_folder);
    for (const fs::path& a : set_asides(m, p)) fs::remove(a);
    (void)take_set_aside_notices();
}

// Puts the member's file into `state`; returns the lock held for Locked.
std::optional<StateFileLock> apply(const Member& m, const Paths& p, State state) {
    fs::create_directories(p.link_folder);
    switch (state) {
    case State::Missing: break;
    case State::Present:
    case State::Locked: write_text(p.file, m.seeded); break;
    case State::BomCrlf: write_text(p.file, with_bom_and_crlf(m.seeded)); break;
    case State::Damaged:
    case State::RepeatedKey:
    case State::NotUtf8: write_text(p.file, damaged_text(m, state)); break;
    case State::Newer: write_text(p.file, R"({"version": 3, "profiles": []})"); break;
    case State::WorkingLink:
        write_text(p.kept, m.seeded);
        fs::create_symlink("../dotfiles/vorda/" + m.file, p.file);
        break;
    case State::DanglingLink: fs::create_symlink(p.kept, p.file); break;
    case State::LinkFolderGone: fs::create_symlink(p.gone_folder / m.file, p.file); break;
    case State::LinkToDamaged:
        write_text(p.kept, kDamaged);
        fs::create_symlink(p.kept, p.file);
        break;
    case State::LinkToLastEntry:
        write_text(p.kept, m.seeded_last);
        fs::create_symlink(p.kept, p.file);
        break;
    }
    if (state != State::Locked) return std::nullopt;
    auto lock = lock_state_file(p.lock);
    if (!lock.ok()) throw std::runtime_error(lock.error().full());
    return std::move(lock).value();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// Runs `road` over the state and checks what it did against `expect`;
// `check_text` then looks at the written file's text.
void run_row(const Member& m, State state, const std::function<Status()>& road, const Expect& expect,
             const std::function<void(const std::string&)>& check_text) {
    const Paths p = paths_of(m);
    clear_row(m, p);
    std::optional<StateFileLock> held = apply(m, p, state);
    const bool is_link = fs::is_symlink(p.file);
    const std::optional<fs::path> link = is_link ? std::optional(fs::read_symlink(p.file)) : std::nullopt;
    const fs::path shown = is_link ? p.kept : p.file;
    const bool existed = fs::exists(shown);
    const std::string before = existed ? read_text(shown) : std::string();

    Status result;
    if (held && m.waits_for_lock) {
        // A road that waits: nothing is written while the lock is held, and
        // the change is made once it is free.
        auto running = std::async(std::launch::async, road);
        ASSERT_EQ(running.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        EXPECT_EQ(read_text(p.file), before);
        held.reset();
        result = running.get();
    } else {
        result = road();
        held.reset();
    }
    std::vector<std::string> notices = take_set_aside_notices();

    EXPECT_EQ(fs::is_symlink(p.file), is_link) << "a link stays a link, a file stays a file";
    if (link && fs::is_symlink(p.file)) {
        EXPECT_EQ(fs::read_symlink(p.file), *link);
    }
    EXPECT_FALSE(fs::exists(p.link_folder / m.lock)) << "the lock stays in the configuration folder";
    EXPECT_FALSE(fs::exists(p.gone_folder)) << "a folder the link names is not made";
    EXPECT_TRUE(temporaries(p).empty());

    const Where where = expect.where;
    if (*expect.told) {
        ASSERT_FALSE(result.ok()) << "a refused change never reports success";
        EXPECT_EQ(result.error().full().rfind(expect.told, 0), 0u) << result.error().full();
        if (state == State::Locked) {
            EXPECT_TRUE(is_state_file_busy(result.error())) << result.error().full();
        }
        if (state == State::LinkFolderGone) {
            EXPECT_NE(result.error().full().find("whose folder does not exist"), std::string::npos)
                << result.error().full();
        }
        if (expect.set_aside) {
            // The damaged file is kept beside itself, and the failure names it.
            std::vector<fs::path> asides = set_asides(m, p);
            ASSERT_EQ(asides.size(), 1u);
            EXPECT_EQ(asides[0].parent_path(), shown.parent_path());
            EXPECT_EQ(read_text(asides[0]), damaged_text(m, state));
            EXPECT_NE(result.error().full().find(asides[0].string()), std::string::npos) << result.error().full();
            EXPECT_FALSE(fs::exists(shown));
            EXPECT_TRUE(notices.empty()) << "the failure says it, once";
            return;
        }
        EXPECT_EQ(fs::exists(shown), existed);
        if (existed) {
            EXPECT_EQ(read_text(shown), before) << "left as it was";
        }
        EXPECT_TRUE(set_asides(m, p).empty());
        EXPECT_TRUE(notices.empty());
        return;
    }
    ASSERT_TRUE(result.ok()) << result.error().full();

    std::vector<fs::path> asides = set_asides(m, p);
    if (expect.set_aside) {
        // The damaged file is kept beside itself (where the link led) and named.
        ASSERT_EQ(asides.size(), 1u);
        EXPECT_EQ(asides[0].parent_path(), shown.parent_path());
        EXPECT_EQ(read_text(asides[0]), damaged_text(m, state));
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(asides[0].string()), std::string::npos) << notices[0];
    } else {
        EXPECT_TRUE(asides.empty());
        EXPECT_TRUE(notices.empty());
    }
    if (where == Where::Nowhere) {
        // Nothing to change: nothing is written, and nothing made.
        EXPECT_EQ(fs::exists(shown), existed && !expect.set_aside);
        if (fs::exists(shown)) {
            EXPECT_EQ(read_text(shown), before);
        }
        return;
    }
    const fs::path at = where == Where::LinkedFile ? p.kept : p.file;
    ASSERT_TRUE(fs::is_regular_file(at)) << at;
    if (where == Where::LinkedFile) {
        EXPECT_TRUE(fs::is_symlink(p.file));
    }
    EXPECT_EQ(mode_of(at), m.private_file ? 0600u : 0644u);
    check_text(read_text(at));
}

class StateFiles : public ::testing::Test {
protected:
    testing::TempHome home;
};

// What each road must make of each state (rows that do not apply to a file,
// such as a newer version of an unversioned one, are left out).
TEST_F(StateFiles, EveryStateFileIsWrittenWhereItIsKeptAndSaysWhatItDid) {
    struct Row {
        State state;
        Expect write;   // the road that adds an entry
        Expect remove;  // the road that takes one out
    } rows[] = {
        {State::Missing, {Where::ConfigFolder, "", false}, {Where::Nowhere, "", false}},
        {State::Present, {Where::ConfigFolder, "", false}, {Where::ConfigFolder, "", false}},
        {State::BomCrlf, {Where::ConfigFolder, "", false}, {Where::ConfigFolder, "", false}},
        {State::Damaged, {Where::ConfigFolder, "", true}, {Where::Nowhere, "", true}},
        {State::RepeatedKey, {Where::ConfigFolder, "", true}, {Where::Nowhere, "", true}},
        {State::NotUtf8, {Where::ConfigFolder, "", true}, {Where::Nowhere, "", true}},
        {State::Newer,
         {Where::Nowhere, "Settings cannot be saved because config.json cannot be loaded: The settings were written by a "
                          "newer VORDA version (version 3).", false},
         {Where::Nowhere, "", false}},
        {State::Locked, {Where::Nowhere, "Cannot lock: ", false}, {Where::Nowhere, "Cannot lock: ", false}},
        {State::WorkingLink, {Where::LinkedFile, "", false}, {Where::LinkedFile, "", false}},
        {State::DanglingLink, {Where::LinkedFile, "", false}, {Where::Nowhere, "", false}},
        {State::LinkFolderGone, {Where::Nowhere, "Cannot write: ", false}, {Where::Nowhere, "", false}},
        {State::LinkToDamaged, {Where::LinkedFile, "", true}, {Where::Nowhere, "", true}},
        {State::LinkToLastEntry, {Where::LinkedFile, "", false}, {Where::LinkedFile, "", false}},
    };
    const Row& present = rows[1];
    for (const Member& m : members()) {
        for (Row r : rows) {
            if (r.state == State::Newer && !m.versioned) continue;
            if (r.state == State::LinkToLastEntry && m.seeded_last.empty()) continue;
            // A road that waits for the lock ends as over the file it then finds.
            if (r.state == State::Locked && m.waits_for_lock) {
                r.write = present.write;
                r.remove = present.remove;
            }
            // A removal that writes the file in any case lands where a write does.
            if (m.removal_always_writes) r.remove = r.write;
            const bool unreadable = r.state == State::Damaged || r.state == State::LinkToDamaged ||
                                    r.state == State::RepeatedKey || r.state == State::NotUtf8;
            if (!m.removal_over_damaged_told.empty() && unreadable) r.remove.told = m.removal_over_damaged_told.c_str();
            if (r.state == State::RepeatedKey && m.repeated_keys_read) r.write = present.write;
            if (r.state == State::NotUtf8 && !m.not_utf8_told.empty())
                r.write = r.remove = {Where::Nowhere, m.not_utf8_told.c_str(), false};
            const bool seeded = r.state == State::Present || r.state == State::BomCrlf || r.state == State::Locked ||
                                r.state == State::WorkingLink;
            SCOPED_TRACE(fmt::format("{}, {}: write", m.file, state_name(r.state)));
            run_row(m, r.state, m.write, r.write, [&](const std::string& text) {
                EXPECT_NE(text.find(m.added), std::string::npos) << text;
                if (seeded) {
                    EXPECT_NE(text.find(m.keep), std::string::npos) << "other entries stay: " << text;
                    EXPECT_NE(text.find(m.gone), std::string::npos) << "other entries stay: " << text;
                }
            });
            if (!m.remove || r.state == State::Newer) continue;
            SCOPED_TRACE(fmt::format("{}, {}: remove", m.file, state_name(r.state)));
            run_row(m, r.state, m.remove, r.remove, [&](const std::string& text) {
                EXPECT_EQ(text.find(m.gone), std::string::npos) << "the removed entry is gone: " << text;
                if (seeded) {
                    EXPECT_NE(text.find(m.keep), std::string::npos) << text;
                }
            });
        }
    }
}

// The version cache has no lock and is rebuilt rather than set aside when it
// cannot be read, but it too may be kept behind a link: the answers land in
// the file the link leads to and the link stays; a link whose folder is gone
// is told, and the check still answers.
TEST_F(StateFiles, TheVersionCacheIsWrittenWhereItsLinkLeads) {
    const fs::path cache = version_cache_path();
    const fs::path kept = cache_dir().parent_path() / "dotfiles" / "latest.json";
    const std::vector<ModRef> mods = {new_mod_ref("Ns", "A", "1.0.0")};
    const LatestFetch fetch = [](const std::string&, const std::string&) -> Result<std::optional<std::string>> {
        return std::optional<std::string>("2.0.0");
    };
    struct Row {
        State state;
        Where where;
        bool told;  // "Cannot save the version cache: …"
    };
    const Row rows[] = {
        {State::Missing, Where::ConfigFolder, false},
        {State::Present, Where::ConfigFolder, false},
        {State::Damaged, Where::ConfigFolder, false},
        {State::WorkingLink, Where::LinkedFile, false},
        {State::DanglingLink, Where::LinkedFile, false},
        {State::LinkFolderGone, Where::Nowhere, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(state_name(r.state));
        fs::remove_all(cache.parent_path());
        fs::remove_all(kept.parent_path());
        fs::create_directories(cache.parent_path());
        const std::string old = R"({"base": "https://ts.example", "entries": {}})";
        switch (r.state) {
        case State::Present: write_text(cache, old); break;
        case State::Damaged: write_text(cache, "{\"base\": \"https://ts.exa"); break;
        case State::WorkingLink:
            write_text(kept, old);
            fs::create_symlink(kept, cache);
            break;
        case State::DanglingLink:
            fs::create_directories(kept.parent_path());
            fs::create_symlink(kept, cache);
            break;
        case State::LinkFolderGone: fs::create_symlink(cache_dir().parent_path() / "gone" / "latest.json", cache); break;
        default: break;
        }
        std::vector<std::string> messages;
        auto checked = run_update_check(
            mods, cache, "https://ts.example", 1000, &fetch,
            [&](ProgressEvent e) {
                if (auto* m = std::get_if<ProgressMessage>(&e)) messages.push_back(m->text);
            },
            make_cancel_flag());
        ASSERT_TRUE(checked.ok()) << checked.error().full();
        ASSERT_EQ(checked->updates.size(), 1u);
        EXPECT_EQ(checked->updates[0].latest, "2.0.0");
        const bool is_link = r.state == State::WorkingLink || r.state == State::DanglingLink || r.state == State::LinkFolderGone;
        EXPECT_EQ(fs::is_symlink(cache), is_link) << "the link stays";
        const fs::path landed = r.where == Where::LinkedFile ? kept : cache;
        if (r.where == Where::Nowhere) {
            EXPECT_FALSE(fs::exists(cache));
        } else {
            EXPECT_NE(read_text(landed).find("2.0.0"), std::string::npos) << landed;
        }
        if (r.where == Where::ConfigFolder) EXPECT_FALSE(fs::exists(kept));
        ASSERT_EQ(messages.size(), r.told ? 1u : 0u) << fmt::format("{}", fmt::join(messages, " | "));
        if (r.told) EXPECT_TRUE(messages[0].starts_with("Cannot save the version cache: ")) << messages[0];
    }
}

}  // namespace
}  // namespace vorda
