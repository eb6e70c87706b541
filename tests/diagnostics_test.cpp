/*
 * Drives the log readers, the text reports and the diagnostics archive against a complete set-up
 * on disk. DiagEnv builds it in temporary folders and plants the kSecrets values in the config,
 * credentials and webhooks; several archive tests write the same values into logs, and read_zip
 * reads the finished archive back to show that they are gone. The system root and the clock are
 * overridden for the whole process, so whatever sets them has to reset them before the next test.
 * Report tests compare exact text, which ties their expected sizes and names to the files DiagEnv
 * writes.
 */
#include "diagnostics/diagnostics.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "diagnostics/crash.hpp"
#include "lib/clock.hpp"
#include "launch/discovery.hpp"
#include "lib/fsutil.hpp"
#include "lib/localtime.hpp"
#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/text_forms.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

// One archive member, unpacked. The compression method and the time are kept beside the data
// because the archive tests check both.
struct Entry {
    std::string name;
    std::string data;
    uint16_t method = 0;
    time_t mtime = 0;
};

// Reads a whole archive into memory, in the order its members are stored. If it can't be opened
// the test is marked as failed and the result is empty.
std::vector<Entry> read_zip(const fs::path& p) {
    std::vector<Entry> out;
    int err = 0;
    zip_t* za = zip_open(p.c_str(), ZIP_RDONLY, &err);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector can't do.
    EXPECT_TRUE(za) << "cannot open " << p;
    if (!za) return out;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        Entry e;
        // The name points into memory owned by the open archive, so it is copied before zip_close.
        e.name = st.name;
        e.method = st.comp_method;
        e.mtime = st.mtime;
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        // st.size is the unpacked size, and zip_fopen_index without flags delivers unpacked bytes,
        // so the buffer fits exactly.
        e.data.resize(st.size);
        if (st.size) zip_fread(f, e.data.data(), st.size);
        zip_fclose(f);
        out.push_back(std::move(e));
    }
    zip_close(za);
    return out;
}

// Midnight on 1 January 1980, the earliest date a ZIP entry's DOS time can hold. tm_year counts
// from 1900, hence 80. DOS time has no zone and is read as local time, so mktime is the matching
// conversion.
time_t dos_epoch() {
    std::tm tm{};
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    // Lets mktime work out daylight saving for that date instead of assuming it is off.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// DiagEnv picks these by index, so a new value belongs at the end. The sixth is the tail of the
// seventh: if only part of the webhook URL were replaced, the token left over would still be
// found.
const char* kSecrets[] = {"legacy-write-0001", "read-token-0002", "oauth-access-0003", "oauth-refresh-0004",
                          "client-secret-0005", "WhTokenPart-0006", "https://discord.com/api/webhooks/99/WhTokenPart-0006"};

// A home with Steam, the game, its Proton prefix with a Player.log, a profile
// with mods, and every kind of stored secret.
struct DiagEnv {
    TempHome home;
    // Becomes the system root, so the report reads its etc/os-release and not that of the machine
    // running the tests.
    TempDir sys;
    // Unset so that tests run from inside a snap don't see that snap's data folder.
    ScopedEnv snap{"SNAP_USER_DATA", std::nullopt};
    ScopedEnv steam{"VORDA_STEAM", std::string("/opt/steam/steam.sh")};
    AppConfig config;
    Profile profile;
    // locallow is only a path at first. The constructor creates nothing below it, which is why one
    // test expects Player.log not to exist until it writes the file itself.
    fs::path game, locallow;

    DiagEnv() {
        // Comes first, so that no later step looks at the real system.
        set_system_root_for_testing(sys.path());
        write_text(sys / "etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
        fs::path lib = home.root() / "SteamLibrary";
        fs::path root = home.user_home() / ".local/share/Steam";
        make_steam_root(root, {root, lib});
        game = install_game(lib);
        locallow = lib / "steamapps/compatdata/1966720/pfx/drive_c/users/steamuser/AppData/LocalLow";

        profile.id = "0a1b2c3d";
        profile.name = "Friends";
        profile.path = home.data() / "profiles/0a1b2c3d";
        profile.bepinex_pack = "5.4.2100";
        profile.custom_args = "-popupwindow";
        Link link;
        link.remote.server = "https://git.example.org//";
        link.remote.owner = "owner";
        link.remote.repo = "pack";
        link.remote.read_token = kSecrets[1];
        link.installed_version = "2024.05.01-120000";
        profile.link = link;
        // Seven bytes here and six in the next file make the 13 B that the mods report shows for
        // BepInEx/core.
        write_text(profile.path / "BepInEx/core/BepInEx.dll", "MZ core");
        write_text(profile.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ pre");
        write_text(profile.path / "BepInEx/plugins/notnotnotswipez-MoreCompany/manifest.json",
                   R"({"name":"MoreCompany","version_number":"1.7.2","description":"","website_url":"","dependencies":[]})");
        write_text(profile.path / "BepInEx/plugins/notnotnotswipez-MoreCompany/MoreCompany.dll", std::string(2048, 'x'));
        // The .old ending on the manifest is what makes this mod show up as disabled in the
        // reports.
        write_text(profile.path / "BepInEx/plugins/Sligili-More_Emotes/manifest.json.old",
                   R"({"name":"More_Emotes","version_number":"1.3.3"})");
        write_text(profile.path / "winhttp.dll", "MZ");
        // The blanks and the line feed around the number have to be trimmed; the report shows a
        // bare 4.0.0.
        write_text(profile.path / ".doorstop_version", " 4.0.0 \n");

        // Stores a copy, so the profile must be complete by now. Changes a test makes to
        // env.profile afterwards do not reach the config.
        config.profiles.push_back(profile);
        config.active_profile = profile.id;
        config.legacy_write_token = kSecrets[0];
        config.settings.game_dir_override = game;

        CredentialsMap creds;
        Credentials c;
        c.server = "https://git.example.org";
        c.kind = AuthKind::OAuth;
        c.access = kSecrets[2];
        c.refresh = kSecrets[3];
        c.login = "alice";
        creds[c.server] = c;
        EXPECT_TRUE(write_credentials_file(home.config() / "credentials.json", creds).ok());
        // A hand-added member named like a secret is a stored secret too.
        std::string text = read_text(home.config() / "credentials.json");
        // Puts the extra member directly before login in the file just written. If login were not
        // found, insert would throw and the set-up would stop here.
        text.insert(text.find("\"login\""), std::string("\"client_secret\": \"") + kSecrets[4] + "\",\n    ");
        write_text(home.config() / "credentials.json", text);
        write_text(home.config() / "webhooks.json", std::string("{\n  \"0a1b2c3d\": \"") + kSecrets[6] + "\"\n}");
    }
    // The root is global. It is reset in the destructor's body, which runs before sys is
    // destroyed, so it never points at a deleted folder.
    ~DiagEnv() { set_system_root_for_testing({}); }

    // Log lines carrying every secret, in the forms a log may hold them.
    static std::string secret_log() {
        std::string s;
        for (const char* v : kSecrets) s += std::string("[Info   :  Vorda] value ") + v + " end\n";
        s += "[Info   :  Vorda] json {\"url\":\"https:\\/\\/discord.com\\/api\\/webhooks\\/99\\/WhTokenPart-0006\"}\n";
        s += "[Info   :  Vorda] query ?u=https%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F99%2FWhTokenPart-0006&x=1\n";
        // This token is in none of the stored files, so no known value matches it; the
        // Authorization context alone has to give it away.
        s += "[Info   :  Vorda] header Authorization: Bearer some-unstored-token\n";
        return s;
    }
};

}  // namespace

TEST(LogFiles, ListAndGameLogs) {
    DiagEnv env;
    auto list = list_log_files(env.profile, env.game);
    // None of these logs has been written by the test yet. The three main ones are listed anyway,
    // so a caller can show where each would be.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].label, "BepInEx (LogOutput.log)");
    EXPECT_EQ(list[1].label, "VORDA");
    EXPECT_EQ(list[1].path, env.home.cache() / "vorda.log");
    EXPECT_EQ(list[2].label, "Game (Player.log)");
    // With no company folder on disk, this spelling is the fallback path.
    EXPECT_EQ(list[2].path, env.locallow / "ZeekerssRBLX/Lethal Company/Player.log");
    EXPECT_FALSE(list[2].exists);

    write_text(env.home.cache() / "vorda.log.1", "old");
    write_text(env.locallow / "Zeekerss/Lethal Company/Player.log", "player");
    write_text(env.locallow / "Zeekerss/Lethal Company/Player-prev.log", "prev");
    list = list_log_files(env.profile, env.game);
    // The older VORDA log and the previous run's log are listed only once they exist, which takes
    // the list from three to five. Player.log now comes from the company folder that is really
    // there.
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[2].label, "VORDA (older)");
    EXPECT_EQ(list[3].path, env.locallow / "Zeekerss/Lethal Company/Player.log");
    EXPECT_TRUE(list[3].exists);
    EXPECT_EQ(list[3].size, 6u);
    EXPECT_EQ(list[4].label, "Game, previous run (Player-prev.log)");

    // Without a game folder the libraries' prefixes are searched.
    auto no_game = list_log_files(env.profile, std::nullopt);
    EXPECT_EQ(no_game.back().path, env.locallow / "Zeekerss/Lethal Company/Player-prev.log");
}

TEST(LogFiles, UnusualCompanyFolderFoundByListing) {
    TempDir t;
    fs::create_directories(t / "zz/Lethal Company");
    fs::create_directories(t / "Other Studio/Lethal Company");
    fs::create_directories(t / "NoGame/Else");
    // Two folders qualify, and the one that sorts first wins: Other Studio before zz. NoGame has
    // no Lethal Company folder inside and is passed over.
    EXPECT_EQ(search_locallow(t.path()), t / "Other Studio/Lethal Company");
    // A missing starting folder gives an empty result, not an error.
    EXPECT_FALSE(search_locallow(t / "missing"));
    EXPECT_EQ(find_game_data_dirs(t.path()).size(), 2u);
}

// A user name in a Windows code page: the CLI's tail, the tail text the MCP
// tools read and the crash scan all read it as written, and read on.
TEST(LogText, EveryReaderReadsACodePageLineTheSameWay) {
    TempDir t;
    const fs::path log = t / "LogOutput.log";
    const std::string bytes =
        "[Info   :   BepInEx] Loading from C:\\Users\\Ren\xE9\\Game\r\n"
        "[Error  :MoreCompany.dll] failed for Ren\xE9\xC3\r\n";
    write_text(log, bytes);
    const std::string line = "[Error  :MoreCompany.dll] failed for Ren\u00e9\u00c3";
    EXPECT_EQ(log_text_from_bytes(bytes),
              "[Info   :   BepInEx] Loading from C:\\Users\\Ren\u00e9\\Game\r\n" + line + "\r\n");
    // The limit of 1 MiB is far larger than the file, so nothing is cut and the whole text must
    // come back.
    EXPECT_EQ(read_log_text_tail(log, 1 << 20).value(), log_text_from_bytes(bytes));
    // Lines are handed out without their CR LF, unlike the tail text above, which keeps it.
    EXPECT_EQ(read_log_tail(log, 1).value(), std::vector<std::string>{line});
    // A read that starts inside the first line drops it.
    EXPECT_EQ(read_log_text_tail(log, bytes.size() - 3).value(), line + "\r\n");

    ModRef more = new_mod_ref("notnotnotswipez", "MoreCompany", "1.7.2");
    auto report = analyse_crash_log(log, {more});
    ASSERT_TRUE(report);
    // The scan also evens out the header: the padding before the colon goes and one blank follows
    // it, while the message itself stays as read.
    EXPECT_EQ(report->error_lines, std::vector<std::string>{"[Error: MoreCompany.dll] failed for Ren\u00e9\u00c3"});
}

// A log that a Windows tool rewrote in UTF-16: wherever the read of its end
// is cut (an odd byte, inside a surrogate pair), the tail is read in the
// file's own encoding. Dropping the cut line leaves whole lines; keeping it
// leaves the whole text's end from a character on.
TEST(LogTail, AUtf16LogReadsInItsOwnEncodingWhereverTheCutFalls) {
    TempDir t;
    const std::string text = "[Message:   BepInEx] BepInEx 5.4.21.0 - Lethal Company\r\n"
                             "[Info   :   BepInEx] Loading [Ren\u00e9's \U0001F980 Moons 1.0.0]\r\n"
                             "[Error  :  Mimics] failed for \U0001F980\r\n";
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "UTF-16 LE" : "UTF-16 BE");
        const fs::path log = t / "LogOutput.log";
        const std::string bytes = test::utf16_with_bom(text, le);
        write_text(log, bytes);
        // Tries every length from one byte to one more than the file has, so the cut falls on odd
        // bytes, between the halves of a surrogate pair, inside the byte order mark and, at the
        // end, nowhere at all.
        for (uint64_t max = 1; max <= bytes.size() + 1; ++max) {
            SCOPED_TRACE(max);
            auto dropped = read_log_text_tail(log, max);
            ASSERT_TRUE(dropped.ok()) << dropped.error().full();
            ASSERT_TRUE(text.ends_with(*dropped)) << *dropped;
            // After a real cut the text is either empty or begins right behind a line feed of the
            // original; without a cut it must be complete.
            if (max < bytes.size())
                EXPECT_TRUE(dropped->empty() || text[text.size() - dropped->size() - 1] == '\n') << *dropped;
            else
                EXPECT_EQ(*dropped, text);
            auto kept = read_log_end(log, max, CutLine::Keep);
            ASSERT_TRUE(kept.ok()) << kept.error().full();
            EXPECT_EQ(kept->truncated, max < bytes.size());
            EXPECT_TRUE(text.ends_with(kept->text)) << kept->text;
            // The bytes asked for, less at most a byte and half a surrogate
            // pair; the cut line the only addition.
            const size_t kept_bytes = test::utf16_with_bom(kept->text, le).size() - 2;
            EXPECT_LE(kept_bytes, max);
            // The loss is at most 1 + 2 bytes. With max 7 the read covers three bytes of the last
            // crab, then CR and LF: the odd byte goes, then the lone half of the pair, and 4 bytes
            // are left, 4 + 3 = 7.
            if (kept->truncated) EXPECT_GE(kept_bytes + 3, max);
            EXPECT_TRUE(kept->text.ends_with(*dropped));
        }
        // A file cut in the middle of its last unit (still being written)
        // reads as far as its whole units go.
        write_text(log, bytes.substr(0, bytes.size() - 1));
        // The last line is 34 units or 68 bytes, 67 after the cut. Reading 81 starts 14 bytes
        // earlier, inside the line before, which is dropped. The single byte left of the line feed
        // becomes U+FFFD.
        auto end = read_log_text_tail(log, 81);
        ASSERT_TRUE(end.ok());
        EXPECT_EQ(*end, "[Error  :  Mimics] failed for \U0001F980\r\uFFFD");
    }
}

TEST(LogTail, EndOfLargeAndSmallLogs) {
    TempDir t;
    std::string big;
    for (int i = 0; big.size() < 3 * 1048576; ++i) big += "line " + std::to_string(i) + " of the log\n";
    write_text(t / "big.log", big);
    auto tail = read_file_tail(t / "big.log", 1048576);
    ASSERT_TRUE(tail.ok());
    EXPECT_TRUE(tail.value().truncated);
    EXPECT_EQ(tail.value().bytes, big.substr(big.size() - 1048576));
    // More lines than the file has: at 18 bytes or more each, 3 MiB hold fewer than 175000. What
    // limits the result is the read of the last 1 MiB, so the first line returned is the first
    // whole one in that part.
    auto lines = read_log_tail(t / "big.log", 200000);
    ASSERT_TRUE(lines.ok());
    std::string first_full = big.substr(big.size() - 1048576);
    // The cut leaves part of a line at the front; skipping past the first line feed gives the line
    // expected first.
    first_full = first_full.substr(first_full.find('\n') + 1);
    EXPECT_EQ(lines.value().front(), first_full.substr(0, first_full.find('\n')));
    // The final line feed ends the last line; it does not add an empty one.
    EXPECT_EQ(lines.value().back(), big.substr(big.rfind('\n', big.size() - 2) + 1, big.size() - 2 - big.rfind('\n', big.size() - 2)));
    write_text(t / "two.log", "first\nsecond\n");
    EXPECT_EQ(read_log_tail(t / "two.log", 1).value(), std::vector<std::string>{"second"});

    write_text(t / "small.log", "0123456789");
    // Fewer lines than asked for, and no line feed at the end: the single line still comes back
    // whole.
    auto small = read_log_tail(t / "small.log", 5);
    ASSERT_TRUE(small.ok());
    EXPECT_EQ(small.value(), std::vector<std::string>{"0123456789"});
    write_text(t / "crlf.log", "a\r\nb\r\nc");
    // The CR is removed with the LF, and the unfinished last line counts as a line.
    EXPECT_EQ(read_log_tail(t / "crlf.log", 2).value(), (std::vector<std::string>{"b", "c"}));

    auto missing = read_log_tail(t / "none.log", 5);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Cannot read: " + (t / "none.log").string());

    write_text(t / ".doorstop_version", " \n\t ");
    // A version file with nothing but white space counts as no version.
    EXPECT_FALSE(read_doorstop_version(t.path()));
    write_text(t / ".doorstop_version", " 4.0.0\n");
    EXPECT_EQ(read_doorstop_version(t.path()), "4.0.0");
}

TEST(SystemReport, AllLines) {
    DiagEnv env;
    // Freezes the clock, because the report contains the current time.
    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714560000)); }});
    // The 3 is printed as given under Profiles; the config of this set-up holds just one profile.
    std::string r = system_report(3, env.profile, env.game, std::nullopt);
    // Has to be taken while the clock is still frozen. It is computed rather than written out
    // because the result depends on the local time zone.
    std::string time = format_rfc3339(local_now());
    set_clock_seam_for_testing({});
    // The full text, compared byte for byte, so wording, labels and line order are all fixed here.
    // The closing warning appears because no Proton prefix has been created.
    const std::string want =
        "VORDA: vorda 1.2.0\n"
        "Rendszer: linux x86_64 (Debian GNU/Linux 12 (bookworm))\n"
        "Time: " + time + "\n"
        "Profil: Friends [0a1b2c3d]\n"
        "Profile kind: Managed\n"
        "Profil mappa: " + env.profile.path.string() + "\n"
        "Writable: yes\n"
        "BepInExPack: 5.4.2100\n"
        "Custom launch args: -popupwindow\n"
        "Modpack: https://git.example.org/owner/pack\n"
        "Szerep: Subscriber\n"
        "Installed version: 2024.05.01-120000\n"
        "Logged in: alice\n"
        "Profiles: 3\n"
        "Game folder: " + env.game.string() + "\n"
        "Proton: yes\n"
        "Doorstop (game folder): none\n"
        "BepInEx in the game folder: no\n"
        "Doorstop (profil): 4.0.0\n"
        "Flatpak Steam: no\n"
        "Steam parancs: \"/opt/steam/steam.sh\"\n"
        "Game running: no\n"
        "Warning: I can't find the game's Proton environment. Start the game once from Steam (without mods), then "
        "try again!\n";
    EXPECT_EQ(r, want);
}

TEST(SystemReport, NoLinkNoGameGaleKindNoSteam) {
    DiagEnv env;
    // Without os-release the system line must end after the architecture, with no empty brackets.
    fs::remove(env.sys / "etc/os-release");
    // The override, the search path and the Steam folder all have to go; any one of them left in
    // place could still yield a Steam command.
    ScopedEnv steam("VORDA_STEAM", std::nullopt);
    ScopedEnv path("PATH", (env.sys / "nobin").string());
    fs::remove_all(env.home.user_home() / ".local/share/Steam");
    Profile p = env.profile;
    p.link.reset();
    // The quotes in the name show that the report escapes them in its Profile kind line.
    p.kind = ProfileKind::gale(7, "My \"Gale\" one");
    p.bepinex_pack.reset();
    fs::remove(p.path / ".doorstop_version");
    // The last argument is the reason no game was found; it ends up in brackets behind "not
    // found".
    std::string r = system_report(1, p, std::nullopt, "I can't find it");
    EXPECT_NE(r.find("\nRendszer: linux x86_64\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nProfile kind: Gale { gale_id: 7, gale_name: \"My \\\"Gale\\\" one\" }\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\nWritable: no\n"), std::string::npos);
    EXPECT_NE(r.find("\nBepInExPack: ?\n"), std::string::npos);
    // Matched as one block to prove what is absent: no role, installed version or login without a
    // link, and no Proton or game folder lines without a game.
    EXPECT_NE(r.find("\nModpack: none\nProfiles: 1\nGame folder: not found (I can't find it)\n"
                     "Doorstop (profil): none (assuming v3)\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("\nSteam parancs: ? (I can't find Steam. Install it, or start the game manually from Steam.)\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("Szerep"), std::string::npos);
    EXPECT_EQ(r.find("Pre-launch"), std::string::npos);
    EXPECT_EQ(r.find("Warning"), std::string::npos);
}

TEST(ModsReport, FoldersAndTheModpackList) {
    DiagEnv env;
    // The second folder holds 2048 bytes of DLL and a 99 byte manifest, 2147 in all, shown as 2.1
    // KB. The modpack's list is sorted by byte value, so Sligili comes before notnotnotswipez.
    EXPECT_EQ(mods_report(env.profile),
              "# Installed mods (from folders)\n"
              "BepInEx-BepInExPack-5.4.2100  [BepInEx/core]  13 B\n"
              "notnotnotswipez-MoreCompany-1.7.2  [BepInEx/plugins/notnotnotswipez-MoreCompany]  2.1 KB\n"
              "Sligili-More_Emotes-1.3.3 (disabled)  [BepInEx/plugins/Sligili-More_Emotes]  47 B\n"
              "\n"
              "# The modpack's list (mods_for_manifest)\n"
              "BepInExPack: 5.4.2100\n"
              "BepInEx-BepInExPack-5.4.2100\n"
              "Sligili-More_Emotes-1.3.3 (disabled)\n"
              "notnotnotswipez-MoreCompany-1.7.2\n");
}

TEST(ModsReport, AFolderThatCannotBeReadIsWrittenAsTheError) {
    DiagEnv env;
    fs::remove_all(env.profile.path);
    // A plain file in place of the folder makes the listing fail in a predictable way. The error
    // is written into both sections and the report is still returned.
    write_text(env.profile.path, "a file where the profile was");
    const std::string error = "Hiba: Cannot read: " + env.profile.path.string() + ": Not a directory\n";
    EXPECT_EQ(mods_report(env.profile), "# Installed mods (from folders)\n" + error +
                                            "\n# The modpack's list (mods_for_manifest)\n" + error);
}

TEST(DiagnosticsZip, MembersInOrderWithEverySecretReplaced) {
    DiagEnv env;
    write_text(env.profile.path / "BepInEx/LogOutput.log", DiagEnv::secret_log());
    write_text(env.home.cache() / "vorda.log", DiagEnv::secret_log());
    write_text(env.locallow / "ZeekerssRBLX/Lethal Company/Player.log", "Player log " + std::string(kSecrets[2]) + "\n");
    fs::path target = env.home.root() / "out/diag.zip";
    // The target already exists and is not a valid archive, so reading it back later proves that
    // it was replaced.
    write_text(target, "an older archive");

    std::vector<std::string> events;
    std::mutex m;
    ProgressCallback cb = [&](ProgressEvent e) {
        // Keeps events intact should progress arrive from more than one thread.
        std::lock_guard<std::mutex> lock(m);
        if (auto* s = std::get_if<ProgressStep>(&e)) events.push_back("step: " + s->text);
        if (auto* s = std::get_if<ProgressMessage>(&e)) events.push_back("msg: " + s->text);
        // Recorded without numbers, since the checks below look only at fixed steps and messages.
        if (std::get_if<ProgressCount>(&e)) events.push_back("count");
    };
    auto r = write_diagnostics_zip(env.config, env.profile, target, cb, make_cancel_flag());
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), target);

    auto entries = read_zip(target);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"logs/LogOutput.log", "logs/vorda.log", "logs/Player.log", "files.txt",
                                               "mods.txt", "config.json", "system.txt"}));
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        // A fixed time keeps the moment of writing out of the entries.
        EXPECT_EQ(e.mtime, dos_epoch()) << e.name;
        for (const char* secret : kSecrets) EXPECT_EQ(e.data.find(secret), std::string::npos) << e.name << ": " << secret;
        // Catches a token left behind by a replacement that took only the rest of its URL.
        EXPECT_EQ(e.data.find("WhTokenPart"), std::string::npos) << e.name;
    }
    std::map<std::string, std::string> by_name;
    for (const auto& e : entries) by_name[e.name] = e.data;
    EXPECT_NE(by_name["logs/LogOutput.log"].find("Authorization: Bearer ***"), std::string::npos);
    EXPECT_NE(by_name["logs/Player.log"].find("Player log ***"), std::string::npos);
    EXPECT_NE(by_name["config.json"].find("\"read_token\": \"***\""), std::string::npos);
    EXPECT_NE(by_name["config.json"].find("\"legacy_write_token\": \"***\""), std::string::npos);
    // Searching backwards from position 0 tests for a prefix, so the summary has to be the very
    // first line.
    EXPECT_EQ(by_name["files.txt"].rfind("6 files, 2.1 KB\n", 0), 0u) << by_name["files.txt"];
    // The leading line feed ties the hash to the start of a line; 7 is the length of "MZ core".
    EXPECT_NE(by_name["files.txt"].find("\n" + to_hex(sha256_digest("MZ core")) + "           7  BepInEx/core/BepInEx.dll\n"),
              std::string::npos)
        << by_name["files.txt"];
    EXPECT_EQ(by_name["mods.txt"], mods_report(env.profile));
    EXPECT_NE(by_name["system.txt"].find("Logged in: alice\n"), std::string::npos);

    // The fixed indexes below need six events: one step, a message for each of the three logs, and
    // two more steps.
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events[0], "step: Collecting diagnostics");
    EXPECT_EQ(events[1], "msg: Log: " + (env.profile.path / "BepInEx/LogOutput.log").string());
    EXPECT_EQ(events[4], "step: Building the file list");
    EXPECT_EQ(events[5], "step: Checking local files");
    EXPECT_EQ(events.back(), "msg: Diagnosztika mentve: " + target.string());

    size_t n = 0;
    for (auto& e : fs::directory_iterator(target.parent_path())) (void)e, ++n;
    EXPECT_EQ(n, 1u);  // no temporary file left
}

TEST(DiagnosticsZip, FolderTargetTrimmedLogAndEmptyProfile) {
    DiagEnv env;
    // A copy under another path; the config still describes the original profile.
    Profile empty = env.profile;
    empty.path = env.home.root() / "empty-profile";
    fs::create_directories(empty.path);
    std::string big(25 * 1048576, 'a');
    // Ends a line every 100 bytes, so the 25 MiB log consists of lines and not of one endless run.
    for (size_t i = 99; i < big.size(); i += 100) big[i] = '\n';
    write_text(empty.path / "BepInEx/LogOutput.log", big);
    fs::create_directories(env.home.root() / "exports");

    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714560000)); }});
    // The archive's name carries the local time, so the stamp is made under the same frozen clock.
    std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    auto r = write_diagnostics_zip(env.config, empty, env.home.root() / "exports", no_progress(), make_cancel_flag());
    set_clock_seam_for_testing({});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), env.home.root() / "exports" / ("vorda-diagnosztika-" + stamp + ".zip"));
    auto entries = read_zip(r.value());
    // One log and the four text entries: VORDA's own log and the game's log do not exist here and
    // are left out.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "logs/LogOutput.log");
    const std::string head = "[\u2026 start of the file trimmed, showing the last 20.0 MB]\n";
    EXPECT_EQ(entries[0].data.substr(0, head.size()), head);
    // Exactly 20 x 1048576 bytes follow the heading, so the line hit by the cut is kept, not
    // dropped.
    EXPECT_EQ(entries[0].data.size(), head.size() + 20971520);
    EXPECT_EQ(entries[1].name, "files.txt");
    // The BepInEx log lies in the profile at this point and still isn't counted among its files.
    EXPECT_EQ(entries[1].data, "0 files, 0 B\n");

    // No logs at all: only the four text entries; a target in a new folder.
    fs::remove(empty.path / "BepInEx/LogOutput.log");
    auto r2 = write_diagnostics_zip(env.config, empty, env.home.root() / "new/dir/d.zip", no_progress(),
                                    make_cancel_flag());
    ASSERT_TRUE(r2.ok()) << r2.error().full();
    auto e2 = read_zip(r2.value());
    ASSERT_EQ(e2.size(), 4u);
    EXPECT_EQ(e2[0].name, "files.txt");
}

// A BepInEx log in UTF-16 longer than the archive takes: its end is read in
// its own encoding, so every secret in it is found and replaced.
TEST(DiagnosticsZip, TrimmedUtf16LogIsReadInItsEncodingAndRedacted) {
    const std::string line = "[Info   :   BepInEx] Loading [Mimics 2.4.1]\r\n";
    // Measured in characters, which are all ASCII and take two bytes each in UTF-16. Half the
    // limit plus 4096 characters is therefore 8192 bytes over it, and the log has to be trimmed.
    std::string text;
    text.reserve(kArchiveLogBytes / 2 + 1048576);
    while (text.size() < kArchiveLogBytes / 2 + 4096) text += line;
    // The secrets go at the end, inside the part that survives the trimming.
    text += test::with_crlf(DiagEnv::secret_log());
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "UTF-16 LE" : "UTF-16 BE");
        DiagEnv env;
        write_text(env.profile.path / "BepInEx/LogOutput.log", test::utf16_with_bom(text, le));
        auto r = write_diagnostics_zip(env.config, env.profile, env.home.root() / "out/diag.zip", no_progress(),
                                       make_cancel_flag());
        ASSERT_TRUE(r.ok()) << r.error().full();
        auto entries = read_zip(r.value());
        ASSERT_FALSE(entries.empty());
        ASSERT_EQ(entries[0].name, "logs/LogOutput.log");
        const std::string& data = entries[0].data;
        const std::string head = "[\u2026 start of the file trimmed, showing the last 20.0 MB]\n";
        ASSERT_EQ(data.substr(0, head.size()), head);
        for (const char* secret : kSecrets) EXPECT_EQ(data.find(secret), std::string::npos) << secret;
        EXPECT_EQ(data.find("WhTokenPart"), std::string::npos);
        EXPECT_NE(data.find("[Info   :  Vorda] header Authorization: Bearer ***\r\n"), std::string::npos);
        // A zero byte would mean the UTF-16 was copied through as raw bytes. In that form there is
        // a zero beside each letter, and no known value would match.
        EXPECT_EQ(data.find('\0'), std::string::npos);
        // The cut line is kept from its first whole character; then whole lines.
        const size_t first_end = data.find("\r\n", head.size());
        ASSERT_NE(first_end, std::string::npos);
        // What remains of the cut line must be the end of a real line. The last two characters are
        // taken off because first_end stops before the CR LF.
        EXPECT_TRUE(std::string_view(line).substr(0, line.size() - 2).ends_with(
            std::string_view(data).substr(head.size(), first_end - head.size())));
        EXPECT_EQ(data.substr(first_end + 2, line.size()), line);
        // Half the bytes of the read, each character being two of them (the
        // replaced secrets a little shorter).
        EXPECT_GT(data.size(), head.size() + kArchiveLogBytes / 2 - 1024);
    }
}

TEST(DiagnosticsZip, ArchivesOfTheSameSecondInAFolderAllStay) {
    DiagEnv env;
    fs::path dir = env.home.root() / "exports";
    fs::create_directories(dir);
    // With the clock frozen all three archives ask for the same name.
    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1714560000)); }});
    std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    std::vector<fs::path> written;
    for (int i = 1; i <= 3; ++i) {
        // The content changes with every round, so each archive can be told from the others
        // afterwards.
        write_text(env.profile.path / "BepInEx/LogOutput.log", fmt::format("run {}\n", i));
        auto r = write_diagnostics_zip(env.config, env.profile, dir, no_progress(), make_cancel_flag());
        ASSERT_TRUE(r.ok()) << r.error().full();
        written.push_back(r.value());
    }
    set_clock_seam_for_testing({});
    const std::string base = "vorda-diagnosztika-" + stamp;
    // The first keeps the plain name, and numbering starts at 2.
    EXPECT_EQ(written, (std::vector<fs::path>{dir / (base + ".zip"), dir / (base + "-2.zip"), dir / (base + "-3.zip")}));
    for (int i = 1; i <= 3; ++i) {
        auto entries = read_zip(written[static_cast<size_t>(i - 1)]);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].name, "logs/LogOutput.log");
        EXPECT_EQ(entries[0].data, fmt::format("run {}\n", i));
    }
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    // Three files for three runs: nothing was overwritten and no temporary file is left.
    EXPECT_EQ(n, 3u);

    // A file named by the caller is the caller's choice: it is replaced.
    auto again = write_diagnostics_zip(env.config, env.profile, written[0], no_progress(), make_cancel_flag());
    ASSERT_TRUE(again.ok()) << again.error().full();
    EXPECT_EQ(again.value(), written[0]);
    // This archive held run 1 before. The log in the profile is still that of the last round, so
    // run 3 is the proof of replacement.
    EXPECT_EQ(read_zip(written[0])[0].data, "run 3\n");
}

TEST(DiagnosticsZip, CancelLeavesNothingBehind) {
    DiagEnv env;
    write_text(env.profile.path / "BepInEx/LogOutput.log", "log\n");
    fs::path dir = env.home.root() / "out";
    write_text(dir / "keep.zip", "old");
    auto cancel = make_cancel_flag();
    // Set before the call, so the work is already cancelled when it starts.
    cancel->store(true);
    auto r = write_diagnostics_zip(env.config, env.profile, dir / "keep.zip", no_progress(), cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Cancelled");
    // The earlier archive must keep its content, so the target may not be opened for writing
    // before the new one is complete.
    EXPECT_EQ(read_text(dir / "keep.zip"), "old");
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir)) (void)e, ++n;
    // keep.zip is the one file allowed here; a leftover temporary file would make it two.
    EXPECT_EQ(n, 1u);
}
