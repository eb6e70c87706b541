// The portable bundle's install.sh, run as a user would on a folder shaped
// like the unpacked bundle: what it links and writes under the home (or a
// prefix), the desktop entry's Exec for a folder whose path needs quoting,
// what it refuses to replace, and an --uninstall that leaves the home as it
// found it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gui/shell/desktop_integration.hpp"
#include "support/build_dir.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using vorda::testing::ProcessOptions;
using vorda::testing::run_process;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

const std::string kId = vorda::kDesktopAppId;

// The files install.sh links or reads, under the names the build gives them
// (the entry is the installed one, which names the program on PATH).
fs::path make_bundle(const fs::path& at) {
    for (const char* p : {"vorda", "vorda-cli", "vorda-mcp"}) {
        put(at / "bin" / p, std::string("#!/bin/sh\necho ") + p + "\n");
        fs::permissions(at / "bin" / p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        put(at / "share/man/man1" / (std::string(p) + ".1.gz"), "page");
    }
    put(at / "share/bash-completion/completions/vorda-cli", "complete");
    put(at / "share/fish/vendor_completions.d/vorda-cli.fish", "complete");
    put(at / "share/icons/hicolor/256x256/apps" / (kId + ".png"), "png");
    put(at / "share/mime/packages" / (kId + ".xml"),
        "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"application/x-r2z\"><comment>Mod profile file</comment>"
        "<sub-class-of type=\"application/zip\"/><glob pattern=\"*.r2z\"/></mime-type>\n</mime-info>\n");
    put(at / "share/applications" / (kId + ".desktop"),
        "[Desktop Entry]\nType=Application\nName=VORDA\nExec=vorda %u\nIcon=" + kId +
            "\nTerminal=false\nCategories=Game;\nStartupWMClass=vorda\nMimeType=x-scheme-handler/ror2mm;application/x-r2z;\n");
    fs::copy_file(vorda::testing::build_dir() / "share/bundle/install.sh", at / "install.sh");
    return at;
}

// Every path under `root` with what it is: a link's target, a file's bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = slurp(it->path());
    }
    return out;
}

struct InstallScript {
    fs::path home;
    std::optional<std::string> xdg_data_home;
    vorda::testing::ProcessResult operator()(const fs::path& bundle, std::vector<std::string> args) const {
        ProcessOptions o;
        o.argv = {"bash", (bundle / "install.sh").string()};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {{"HOME", home.string()}, {"XDG_DATA_HOME", xdg_data_home}, {"BASH_COMPLETION_USER_DIR", std::nullopt},
                 {"PATH", "/usr/bin:/bin"}};
        return run_process(o);
    }
};

}  // namespace

// Installed from a folder whose path holds a space, quotes, "$", "%" and a
// backslash: the links lead into it, the entry starts its vorda, and the
// uninstall takes away every file and folder it made and nothing else.
TEST(BundleInstall, InstallsIntoTheHomeAndUninstallsToTheLastFile) {
    vorda::testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path data = dir.path() / "xdg data";
    const fs::path bundle = make_bundle(dir.path() / "My \"Games\" $HOME 100% \\ `x`" / "vorda-1.2.0");
    put(home / ".local/bin/mine", "the user's own");
    fs::create_directories(data / "applications");
    const auto home_before = tree(home);
    const auto data_before = tree(data);
    InstallScript run{home, data.string()};

    auto r = run(bundle, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    for (const char* p : {"vorda", "vorda-cli", "vorda-mcp"})
        EXPECT_EQ(fs::read_symlink(home / ".local/bin" / p), bundle / "bin" / p) << p;
    EXPECT_EQ(fs::read_symlink(data / "icons/hicolor/256x256/apps" / (kId + ".png")),
              bundle / "share/icons/hicolor/256x256/apps" / (kId + ".png"));
    EXPECT_EQ(fs::read_symlink(home / ".local/share/man/man1/vorda-cli.1.gz"),
              bundle / "share/man/man1/vorda-cli.1.gz") << "man looks beside ~/.local/bin";
    EXPECT_TRUE(fs::is_symlink(data / "bash-completion/completions/vorda-cli"));
    EXPECT_TRUE(fs::is_symlink(data / "fish/vendor_completions.d/vorda-cli.fish"));
    const fs::path entry = data / "applications" / (kId + ".desktop");
    std::string text = slurp(entry);
    // Quoted, with ", $, ` and \ escaped, then each \ doubled for the string
    // value, and % doubled.
    EXPECT_NE(text.find("\nExec=\"" + dir.path().string() +
                        "/My \\\\\"Games\\\\\" \\\\$HOME 100%% \\\\\\\\ \\\\`x\\\\`/vorda-1.2.0/bin/vorda\" %u\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nIcon=" + kId + "\n"), std::string::npos);
    EXPECT_NE(text.find("\nStartupWMClass=vorda\n"), std::string::npos);
    EXPECT_NE(r.out.find("linked ~/.local/bin/vorda-cli -> "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("wrote " + entry.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("~/.local/bin is not on your PATH"), std::string::npos) << r.out;
    ProcessOptions validate;
    validate.argv = {"desktop-file-validate", entry.string()};
    auto v = run_process(validate);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;

    // The type of profile files and the install links lead to vorda: the
    // databases the desktop reads were rebuilt with its files in them.
    EXPECT_EQ(fs::read_symlink(data / "mime/packages" / (kId + ".xml")), bundle / "share/mime/packages" / (kId + ".xml"));
    EXPECT_NE(slurp(data / "mime/globs2").find("application/x-r2z:*.r2z"), std::string::npos);
    EXPECT_NE(slurp(data / "applications/mimeinfo.cache").find("x-scheme-handler/ror2mm=" + kId + ".desktop;"),
              std::string::npos);

    // Run again, it replaces its own files and lists each once.
    auto again = run(bundle, {});
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;

    auto u = run(bundle, {"--uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.out << u.err;
    EXPECT_NE(u.out.find("removed ~/.local/bin/vorda\n"), std::string::npos) << u.out;
    EXPECT_EQ(tree(home), home_before);
    EXPECT_EQ(tree(data), data_before);
    EXPECT_TRUE(fs::is_directory(bundle / "bin")) << "the bundle itself stays";
    auto nothing = run(bundle, {"--uninstall"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_NE(nothing.out.find("nothing to remove"), std::string::npos) << nothing.out;
}

// A file in one of its places that it did not write is never replaced: the
// install stops before writing anything. One it wrote and the user changed
// since is neither replaced nor removed.
TEST(BundleInstall, NeverReplacesOrRemovesAFileItDidNotWrite) {
    vorda::testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path bundle = make_bundle(dir.path() / "vorda-1.2.0");
    InstallScript run{home, std::nullopt};
    const fs::path entry = home / ".local/share/applications" / (kId + ".desktop");

    struct Case {
        const char* what;
        fs::path path;
        bool as_link;
    } cases[] = {
        {"a program of the user's", home / ".local/bin/vorda-cli", false},
        {"a link elsewhere", home / ".local/bin/vorda", true},
        {"another desktop entry", entry, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(home);
        if (c.as_link) {
            fs::create_directories(c.path.parent_path());
            fs::create_symlink("/usr/bin/true", c.path);
        } else {
            put(c.path, "not vorda's");
        }
        const auto before = tree(home);
        auto r = run(bundle, {});
        EXPECT_NE(r.exit_code, 0) << c.what;
        EXPECT_NE(r.err.find("is there already and install.sh did not put it there"), std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(tree(home), before) << c.what << ": something was written";
    }

    fs::remove_all(home);
    ASSERT_EQ(run(bundle, {}).exit_code, 0);
    put(entry, slurp(entry) + "X-Mine=true\n");
    auto refused = run(bundle, {});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("changed since install.sh wrote it"), std::string::npos) << refused.err;
    auto u = run(bundle, {"--uninstall"});
    ASSERT_EQ(u.exit_code, 0) << u.err;
    EXPECT_NE(u.out.find("left ~/.local/share/applications/" + kId + ".desktop: it changed"), std::string::npos)
        << u.out;
    EXPECT_NE(slurp(entry).find("X-Mine=true"), std::string::npos);
    EXPECT_FALSE(fs::exists(home / ".local/bin/vorda-cli"));
}

// A newer bundle unpacked elsewhere takes over the links of the older one;
// --prefix puts everything under the folder given, XDG_DATA_HOME aside.
TEST(BundleInstall, ANewerBundleTakesOverAndAPrefixHoldsEverything) {
    vorda::testing::TempDir dir;
    const fs::path home = dir.path() / "home";
    const fs::path old_bundle = make_bundle(dir.path() / "vorda-1.2.0");
    const fs::path new_bundle = make_bundle(dir.path() / "vorda-1.3.0");
    InstallScript run{home, std::nullopt};
    ASSERT_EQ(run(old_bundle, {}).exit_code, 0);
    auto r = run(new_bundle, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::read_symlink(home / ".local/bin/vorda"), new_bundle / "bin/vorda");
    EXPECT_NE(slurp(home / ".local/share/applications" / (kId + ".desktop")).find(new_bundle.string() + "/bin/vorda"),
              std::string::npos);
    ASSERT_EQ(run(old_bundle, {"--uninstall"}).exit_code, 0);
    EXPECT_TRUE(tree(home).empty()) << "the install is the home's, whichever bundle removes it";

    const fs::path prefix = dir.path() / "opt";
    InstallScript elsewhere{home, (dir.path() / "unused").string()};
    auto p = elsewhere(new_bundle, {"--prefix", prefix.string()});
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_EQ(fs::read_symlink(prefix / "bin/vorda-mcp"), new_bundle / "bin/vorda-mcp");
    EXPECT_TRUE(fs::is_regular_file(prefix / "share/applications" / (kId + ".desktop")));
    EXPECT_TRUE(fs::is_symlink(prefix / "share/man/man1/vorda.1.gz"));
    EXPECT_FALSE(fs::exists(home));
    EXPECT_FALSE(fs::exists(dir.path() / "unused"));
    ASSERT_EQ(elsewhere(new_bundle, {"--prefix", prefix.string(), "--uninstall"}).exit_code, 0);
    EXPECT_FALSE(fs::exists(prefix));
}
