#include <gtest/gtest.h>

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "lib/fsutil.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::read_text;
using vorda::testing::TempDir;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
    ~UmaskGuard() { ::umask(old_); }

private:
    mode_t old_;
};

bool has_temp_leftover(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().native().rfind(".vorda-", 0) == 0) return true;
    return false;
}

// Runs a body with the working folder changed.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& p) : old_(fs::current_path()) { fs::current_path(p); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

}  // namespace

TEST(WriteAtomic, CreatesFolderChainAndModes) {
    TempDir t;
    UmaskGuard mask(077);
    fs::path pub = t / "a" / "b" / "holds.json";
    ASSERT_TRUE(write_atomic(pub, "{}", false).ok());
    EXPECT_EQ(read_text(pub), "{}");
    EXPECT_EQ(mode_of(pub), 0644u);
    fs::path priv = t / "config.json";
    ASSERT_TRUE(write_atomic(priv, "secret", true).ok());
    EXPECT_EQ(mode_of(priv), 0600u);
    // Rewriting a private file as public gives 0644; empty contents are an empty file.
    ASSERT_TRUE(write_atomic(priv, "", false).ok());
    EXPECT_EQ(mode_of(priv), 0644u);
    EXPECT_EQ(fs::file_size(priv), 0u);
    EXPECT_FALSE(has_temp_leftover(t.path()));
}

TEST(WriteAtomic, BareNameWritesIntoWorkingFolder) {
    TempDir t;
    ScopedCwd cwd(t.path());
    ASSERT_TRUE(write_atomic("plain.json", "x", false).ok());
    EXPECT_EQ(read_text(t / "plain.json"), "x");
}

TEST(WriteAtomic, ReplacesLinkNotItsTarget) {
    TempDir t;
    write_text(t / "target.txt", "old");
    fs::create_symlink("target.txt", t / "link.txt");
    ASSERT_TRUE(write_atomic(t / "link.txt", "new", false).ok());
    EXPECT_FALSE(fs::is_symlink(t / "link.txt"));
    EXPECT_EQ(read_text(t / "link.txt"), "new");
    EXPECT_EQ(read_text(t / "target.txt"), "old");
}

// Through a link, the file the link leads to is replaced in its own folder
// and every link on the way stays; a link into a folder that is gone is
// refused with the reason, and the folder is not made.
TEST(WriteAtomic, ThroughALinkTheFileItLeadsToIsReplaced) {
    TempDir d;
    const fs::path kept = d / "dotfiles" / "app.json";
    const fs::path name = d / "conf" / "app.json";
    fs::create_directories(kept.parent_path());
    fs::create_directories(name.parent_path());
    struct Row {
        const char* what;
        std::function<void()> make;
        fs::path written;  // empty: refused
        const char* reason;
    } rows[] = {
        {"no link", [&] { write_text(name, "old"); }, name, ""},
        {"a relative link", [&] {
             write_text(kept, "old");
             fs::create_symlink("../dotfiles/app.json", name);
         }, kept, ""},
        {"a link to a link", [&] {
             write_text(kept, "old");
             fs::create_symlink(kept, d / "middle");
             fs::create_symlink(d / "middle", name);
         }, kept, ""},
        {"a link whose file is gone", [&] { fs::create_symlink(kept, name); }, kept, ""},
        {"a link whose folder is gone", [&] { fs::create_symlink(d / "gone" / "app.json", name); }, {},
         "whose folder does not exist"},
        {"a loop", [&] { fs::create_symlink(name, name); }, {}, "Too many levels of symbolic links"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const fs::path& p : {name, kept, d / "middle"}) fs::remove(p);
        r.make();
        const bool was_link = fs::is_symlink(name);
        Status st = write_atomic_through_link(name, "new", true);
        if (r.written.empty()) {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error().full().rfind("Cannot write: " + name.string() + ": ", 0), 0u) << st.error().full();
            EXPECT_NE(st.error().full().find(r.reason), std::string::npos) << st.error().full();
            EXPECT_FALSE(fs::exists(d / "gone"));
            EXPECT_TRUE(fs::is_symlink(name));
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().full();
        EXPECT_EQ(read_text(r.written), "new");
        EXPECT_EQ(mode_of(r.written), 0600u);
        EXPECT_EQ(fs::is_symlink(name), was_link) << "the link stays";
        EXPECT_FALSE(has_temp_leftover(r.written.parent_path()));
        EXPECT_FALSE(has_temp_leftover(name.parent_path()));
    }
}

TEST(WriteAtomic, FailedRenameLeavesNoTemporary) {
    TempDir t;
    fs::create_directories(t / "state.json" / "inner");
    auto r = write_atomic(t / "state.json", "x", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot write: " + (t / "state.json").string());
    EXPECT_FALSE(has_temp_leftover(t.path()));
    EXPECT_TRUE(fs::is_directory(t / "state.json" / "inner"));
}

TEST(WriteAtomic, FullDiskNamesTheTargetAndKeepsTheOldFile) {
    TempDir t;
    write_text(t / "holds.json", "old");
    Status r;
    {
        vorda::testing::FileSizeLimit limit(4096);
        r = write_atomic(t / "holds.json", std::string(65536, 'x'), false);
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full().rfind("Cannot write: " + (t / "holds.json").string() + ": File too large at path \"", 0), 0u)
        << r.error().full();
    EXPECT_EQ(read_text(t / "holds.json"), "old");
    EXPECT_FALSE(has_temp_leftover(t.path()));
}

TEST(WriteAtomic, FolderThatIsAFileCannotBeCreated) {
    TempDir t;
    write_text(t / "file", "x");
    auto r = write_atomic(t / "file" / "sub" / "a.json", "x", false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot create: " + (t / "file" / "sub").string());
}

TEST(RemovePath, CountsRegularFilesOnly) {
    TempDir t;
    EXPECT_EQ(remove_path(t / "missing").value(), 0u);
    write_text(t / "big.bin", std::string(5000, 'x'));
    write_text(t / "tree" / "a", std::string(10, 'a'));
    write_text(t / "tree" / "sub" / "b", std::string(20, 'b'));
    fs::create_symlink(t / "big.bin", t / "tree" / "link");
    auto r = remove_path(t / "tree");
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), 30u);
    EXPECT_FALSE(fs::exists(t / "tree"));
    EXPECT_EQ(fs::file_size(t / "big.bin"), 5000u);
    fs::create_symlink(t / "big.bin", t / "l2");
    EXPECT_EQ(remove_path(t / "l2").value(), 0u);
    EXPECT_TRUE(fs::exists(t / "big.bin"));
    EXPECT_EQ(remove_path(t / "big.bin").value(), 0u);
    EXPECT_FALSE(fs::exists(t / "big.bin"));
}

TEST(RemovePath, PipeIsRefused) {
    TempDir t;
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
    auto r = remove_path(t / "fifo");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot delete: " + (t / "fifo").string());
    EXPECT_TRUE(fs::exists(fs::symlink_status(t / "fifo")));
}

TEST(RemoveFileOrTree, MissingIsFine) {
    TempDir t;
    EXPECT_TRUE(remove_file_or_tree(t / "nothing").ok());
    write_text(t / "d" / "x", "1");
    EXPECT_TRUE(remove_file_or_tree(t / "d").ok());
    EXPECT_FALSE(fs::exists(t / "d"));
}

TEST(CopyTree, LinksPermissionsAndSecrets) {
    TempDir t;
    write_text(t / "src" / "plain.txt", "p");
    write_text(t / "src" / "sub" / "config.json", "{\"t\":1}");
    fs::permissions(t / "src" / "plain.txt", fs::perms(0640));
    fs::permissions(t / "src" / "sub" / "config.json", fs::perms(0644));
    fs::permissions(t / "src" / "sub", fs::perms(0700));
    fs::create_symlink("../does-not-exist", t / "src" / "rel");
    ASSERT_TRUE(copy_tree(t / "src", t / "dst").ok());
    EXPECT_EQ(read_text(t / "dst" / "plain.txt"), "p");
    EXPECT_EQ(mode_of(t / "dst" / "plain.txt"), 0640u);
    EXPECT_EQ(mode_of(t / "dst" / "sub"), 0700u);
    EXPECT_EQ(fs::read_symlink(t / "dst" / "rel"), fs::path("../does-not-exist"));
    // A file that holds tokens never gets group or other bits in a copy.
    EXPECT_EQ(mode_of(t / "dst" / "sub" / "config.json"), 0600u);
}

TEST(CopyTree, ExistingDestinationIsRefused) {
    TempDir t;
    write_text(t / "src" / "a", "1");
    fs::create_directories(t / "dst");
    auto r = copy_tree(t / "src", t / "dst");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot create: " + (t / "dst").string());
    EXPECT_FALSE(fs::exists(t / "dst" / "a"));
}

TEST(CopyTree, PipeFailsWithCopyMessage) {
    TempDir t;
    fs::create_directories(t / "src");
    ASSERT_EQ(::mkfifo((t / "src" / "p").c_str(), 0600), 0);
    auto r = copy_tree(t / "src", t / "dst");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("Cannot copy: {} → {}", (t / "src" / "p").string(), (t / "dst" / "p").string()));
}

TEST(Digests, Sha256AndHex) {
    EXPECT_EQ(to_hex(sha256_digest("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(to_hex(sha256_digest("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const uint8_t bytes[] = {0x00, 0xff, 0x10};
    EXPECT_EQ(to_hex(bytes, 3), "00ff10");
    EXPECT_EQ(to_hex(std::string_view()), "");
    Sha256Hasher h;
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(h.finish(), sha256_digest("abc"));
}

TEST(FormatSize, Units) {
    struct Case { uint64_t n; const char* text; };
    const Case cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1280, "1.2 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1ull << 30, "1.0 GB"}, {1ull << 40, "1.0 TB"},
        {1ull << 50, "1024.0 TB"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_size(c.n), c.text) << c.n;
}

// Without a random source the callers that need secrets get an error, and
// names that only have to be fresh are still made.
TEST(ReadFileAndRandom, NoRandomSourceIsAnErrorNotAnAbort) {
    set_random_source_for_testing([](uint8_t*, size_t) { return ENOSYS; });
    uint8_t buf[16];
    Status st = random_bytes(buf, sizeof buf);
    bool tried = try_random_bytes(buf, sizeof buf);
    std::string a = random_alnum(12), b = random_alnum(12);
    std::string tmp = temp_file_name();
    set_random_source_for_testing({});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "No random number source: Function not implemented");
    EXPECT_FALSE(tried);
    EXPECT_EQ(a.size(), 12u);
    for (char c : a + b) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_NE(a, b);
    EXPECT_EQ(tmp.rfind(".vorda-", 0), 0u);
    EXPECT_EQ(tmp.size(), std::string(".vorda-XXXXXX.tmp").size());
    EXPECT_TRUE(random_bytes(buf, sizeof buf).ok());
}

TEST(ReadFileAndRandom, Basics) {
    TempDir t;
    auto missing = read_file(t / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
    EXPECT_EQ(missing.error().message(), "Cannot read: " + (t / "nope").string());
    write_text(t / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_file(t / "f").value(), std::string("a\0b", 3));
    std::string r = random_alnum(200);
    EXPECT_EQ(r.size(), 200u);
    for (char c : r) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    EXPECT_NE(random_alnum(16), random_alnum(16));
}
