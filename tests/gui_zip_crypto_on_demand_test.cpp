// The desktop program's libzip and libcrypto on demand: this test program is
// linked the way `vorda` is (the forwarding functions in place of both
// libraries, --as-needed), so neither may be mapped before the first archive
// or digest, and every archive and digest call the program makes must work
// through the forwarding.
#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/fsutil.hpp"
#include "support/mapped_library.hpp"
#include "support/temp_home.hpp"
#include "ts/zip_read.hpp"

using namespace vorda;

namespace {

const char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

}  // namespace

TEST(ZipCryptoOnDemand, LoadedByTheFirstArchiveAndDigestAndBothWork) {
    EXPECT_FALSE(test::library_mapped("libzip.so")) << "libzip is loaded at start: something links it again";
    EXPECT_FALSE(test::library_mapped("libcrypto.so")) << "libcrypto is loaded at start: something links it again";

    // A digest, whole and in pieces (the hasher is reused after finish).
    EXPECT_EQ(to_hex(sha256_digest("abc")), kAbcDigest);
    Sha256Hasher h;
    h.update("a", 1);
    h.update("bc", 2);
    EXPECT_EQ(to_hex(h.finish()), kAbcDigest);
    h.update("abc", 3);
    EXPECT_EQ(to_hex(h.finish()), kAbcDigest);
    EXPECT_TRUE(test::library_mapped("libcrypto.so"));
    EXPECT_FALSE(test::library_mapped("libzip.so")) << "a digest loaded libzip";

    // An archive written the way the diagnostics bundle is, read back the way
    // an installer reads a package.
    vorda::testing::TempDir dir;
    std::filesystem::path file = dir / "a.zip";
    std::string body(100 * 1024, 'z');
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr) << err;
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    ASSERT_NE(src, nullptr) << zip_strerror(z);
    zip_int64_t at = zip_file_add(z, "BepInEx/plugins/Mod.dll", src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0) << zip_strerror(z);
    EXPECT_EQ(zip_set_file_compression(z, static_cast<zip_uint64_t>(at), ZIP_CM_DEFLATE, 9), 0);
    EXPECT_EQ(zip_file_set_dostime(z, static_cast<zip_uint64_t>(at), 0x6000, 0x5821, 0), 0);
    ASSERT_EQ(zip_close(z), 0);
    EXPECT_TRUE(test::library_mapped("libzip.so"));

    auto archive = ZipArchive::open(file);
    ASSERT_TRUE(archive) << archive.error().full();
    ASSERT_EQ(archive->entry_count(), 1u);
    auto info = archive->entry(0);
    ASSERT_TRUE(info) << info.error().full();
    EXPECT_EQ(info->raw_name, "BepInEx/plugins/Mod.dll");
    EXPECT_EQ(info->size, body.size());
    auto reader = archive->open_entry(0);
    ASSERT_TRUE(reader) << reader.error().full();
    std::string got;
    char buf[8192];
    for (;;) {
        auto n = reader->read(buf, sizeof buf);
        ASSERT_TRUE(n) << n.error().full();
        if (*n == 0) break;
        got.append(buf, *n);
    }
    EXPECT_EQ(got, body);

    // Failures keep their texts: a missing file is a system error, a file of
    // other bytes is not an archive.
    bool not_zip = true;
    auto missing = ZipArchive::open(dir / "none.zip", &not_zip);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(not_zip);
    std::ofstream(dir / "text.zip") << "PK but not really an archive, long enough to be looked at";
    auto other = ZipArchive::open(dir / "text.zip", &not_zip);
    ASSERT_FALSE(other);
    EXPECT_TRUE(not_zip);
    EXPECT_FALSE(other.error().full().empty());
}

// The first digests of a run can be made on several scan threads at once:
// libcrypto is loaded once and each thread's digest is right.
TEST(ZipCryptoOnDemand, FirstDigestsOnManyThreadsAtOnce) {
    ASSERT_FALSE(test::library_mapped("libcrypto.so"));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&ok] {
            if (to_hex(sha256_digest("abc")) == kAbcDigest) ++ok;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}
