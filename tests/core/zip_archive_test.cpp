/*
 * Tests reading and writing ZIP archives in temporary folders. Raw fixtures write the source
 * archives, which lets a test forge a member's recorded size or checksum or cut its payload before
 * ZipReader sees it. Reader tests compare either the bytes or the Failure carried by ZipError.
 * Writer tests queue copies and new members, call close(), and then look at the target without
 * using ZipReader on it.
 */
#include "core/zip_archive.h"

#include <gtest/gtest.h>

#include "support/temp_folder.h"
#include "support/zip_fixture.h"

namespace core::zip_archive {
namespace {

using test_support::TempFolder;
using zip_fixture::Member;

TEST(ZipReader, ListsEveryMemberInDirectoryOrderAndReadsEachMethod) {
    TempFolder dir;
    const auto path = dir / "mixed.zip";
    const std::string big(100'000, 'x');
    zip_fixture::write_raw_zip(path, {zip_fixture::stored_member("b/stored.txt", "plain"),
                                      zip_fixture::deflate_member("a/deflated.txt", big),
                                      zip_fixture::zstd_member("c/zstd.bin", big + "tail"),
                                      zip_fixture::stored_member("folder/", "")});
    const ZipReader zip(path);
    EXPECT_EQ(zip.names(), (std::vector<std::string>{"b/stored.txt", "a/deflated.txt", "c/zstd.bin",
                                                     "folder/"}));
    EXPECT_EQ(zip.read("b/stored.txt", 100), "plain");
    EXPECT_EQ(zip.read("a/deflated.txt", big.size()), big);
    // The limit is a ceiling, not an expected size: 1,048,576 allows the 100,004 bytes here, and 0
    // is enough for the empty folder member below.
    EXPECT_EQ(zip.read("c/zstd.bin", 1 << 20), big + "tail");
    EXPECT_EQ(zip.read("folder/", 0), "");
    EXPECT_FALSE(zip.contains("B/stored.txt"));
}

TEST(ZipReader, RepeatedNameFindsTheLastMember) {
    TempFolder dir;
    const auto path = dir / "twice.zip";
    zip_fixture::write_raw_zip(path, {zip_fixture::stored_member("same", "first"),
                                      zip_fixture::stored_member("same", "second")});
    const ZipReader zip(path);
    EXPECT_EQ(zip.find("same"), 1u);
    EXPECT_EQ(zip.read("same", 100), "second");
}

// Opens the archive afresh and returns the failure of whichever step throws a ZipError, opening or
// reading. If nothing throws, the test is marked failed and Failure::file is returned, a value
// that no row of the caller's table expects.
Failure read_failure(const std::filesystem::path& path, const std::string& name,
                     std::uint64_t max_size) {
    try {
        const ZipReader zip(path);
        zip.read(name, max_size);
    } catch (const ZipError& error) {
        return error.failure();
    }
    ADD_FAILURE() << "no error for " << name;
    return Failure::file;
}

TEST(ZipReader, RefusesMembersThatAreTooLargeForgedOrBroken) {
    TempFolder dir;
    const auto path = dir / "bad.zip";
    const std::string megabyte(1 << 20, 'z');
    auto short_record = zip_fixture::deflate_member("inflates-beyond-record", megabyte);
    // The record says 10 bytes while the data inflates to 1,048,576. The limit used below admits
    // both, so the refusal must come from the mismatch.
    short_record.size = 10;
    auto long_record = zip_fixture::deflate_member("ends-before-record", "short");
    // The opposite mismatch: 5 bytes of data under a record of 1000, again below the limit of
    // 5000.
    long_record.size = 1000;
    auto bad_crc = zip_fixture::stored_member("bad-crc", "payload");
    bad_crc.crc ^= 1;
    auto bad_zstd_crc = zip_fixture::zstd_member("bad-zstd-crc", "payload");
    bad_zstd_crc.crc ^= 1;
    auto broken_zstd = zip_fixture::zstd_member("broken-zstd", megabyte);
    // Half a compressed stream cannot be decoded to its end, which is reported as undecodable
    // rather than damaged.
    broken_zstd.payload.resize(broken_zstd.payload.size() / 2);
    zip_fixture::write_raw_zip(path, {zip_fixture::deflate_member("exact", megabyte), short_record,
                                      long_record, bad_crc, bad_zstd_crc, broken_zstd});

    const ZipReader zip(path);
    // A limit equal to the size is accepted; the first row below takes one byte off, 1,048,575,
    // and expects too_large.
    EXPECT_EQ(zip.read("exact", megabyte.size()).size(), megabyte.size());

    const struct {
        const char* name;
        std::uint64_t max_size;
        Failure failure;
    } cases[] = {
        {"exact", megabyte.size() - 1, Failure::too_large},
        {"inflates-beyond-record", megabyte.size(), Failure::damaged},
        {"ends-before-record", 5000, Failure::damaged},
        {"bad-crc", 100, Failure::damaged},
        {"bad-zstd-crc", 100, Failure::damaged},
        {"broken-zstd", megabyte.size(), Failure::undecodable},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_failure(path, c.name, c.max_size), c.failure) << c.name;
    }
}

TEST(ZipReader, PrefixHoldsNoMoreThanAskedAndChecksShortMembers) {
    TempFolder dir;
    const auto path = dir / "prefix.zip";
    std::string long_text;
    // Counting numbers make the text differ from place to place, so a prefix taken from a wrong
    // offset would not compare equal; one repeated letter would hide that.
    for (int i = 0; long_text.size() < 300'000; ++i) long_text += std::to_string(i) + "\n";
    auto forged_huge = zip_fixture::deflate_member("forged-huge", "tiny");
    // Claims 4,294,967,280 bytes for a member that holds 4, so the data runs out before the 1000
    // bytes asked for.
    forged_huge.size = 0xFFFFFFF0u;
    auto bad_crc = zip_fixture::stored_member("bad-crc", "payload");
    bad_crc.crc ^= 1;
    zip_fixture::write_raw_zip(path,
                               {zip_fixture::deflate_member("long", long_text),
                                zip_fixture::zstd_member("long-zstd", long_text),
                                zip_fixture::stored_member("short", "abc"), forged_huge, bad_crc});
    const ZipReader zip(path);
    EXPECT_EQ(zip.read_prefix(*zip.find("long"), 1000), long_text.substr(0, 1000));
    EXPECT_EQ(zip.read_prefix(*zip.find("long-zstd"), 200'000), long_text.substr(0, 200'000));
    EXPECT_EQ(zip.read_prefix(*zip.find("short"), 1000), "abc");
    // The 7 bytes of "payload" fit within 1000, so the prefix is the whole member and its checksum
    // can be compared.
    for (const char* name : {"forged-huge", "bad-crc"}) {
        try {
            zip.read_prefix(*zip.find(name), 1000);
            ADD_FAILURE() << name;
        } catch (const ZipError& error) {
            EXPECT_EQ(error.failure(), Failure::damaged) << name;
        }
    }
}

TEST(ZipReader, OpenFailuresTellMissingFilesFromNonArchives) {
    TempFolder dir;
    // Plain text under an archive's extension: the file exists but is no ZIP, so it counts as
    // damaged, while an absent path counts as a file failure.
    test_support::write_file(dir / "model.3mf", "solid cube\nendsolid cube\n");
    const struct {
        std::filesystem::path path;
        Failure failure;
    } cases[] = {{dir / "model.3mf", Failure::damaged}, {dir / "missing.3mf", Failure::file}};
    for (const auto& c : cases) {
        try {
            ZipReader zip(c.path);
            ADD_FAILURE() << c.path;
        } catch (const ZipError& error) {
            EXPECT_EQ(error.failure(), c.failure) << c.path << ": " << error.what();
        }
    }
}

TEST(ZipWriter, CopiesMembersDeflatedWithNewTimesAndAddsBytes) {
    TempFolder dir;
    const auto source_path = dir / "source.zip";
    zip_fixture::write_raw_zip(source_path, {zip_fixture::stored_member("stored.txt", "plain text"),
                                             zip_fixture::zstd_member("zstd.txt", "zstd text"),
                                             zip_fixture::stored_member("empty/", "")});
    const auto target_path = dir / "target.zip";
    {
        const ZipReader source(source_path);
        ZipWriter out(target_path);
        out.copy_member(source, 0);
        out.copy_member(source, 1);
        out.copy_member(source, 2);
        out.copy_member_as(source, 0, "renamed.txt");
        out.add_owned("owned.txt", "owned");
        const std::string view = "view";
        out.add_view("view.txt", view);
        // Nothing may stand under the target name until close(); the source reader and view are
        // still in scope when it runs.
        EXPECT_FALSE(std::filesystem::exists(target_path));
        out.close();
    }
    const auto entries = zip_fixture::read_zip(target_path);
    EXPECT_EQ(zip_fixture::names_of(entries),
              (std::vector<std::string>{"stored.txt", "zstd.txt", "empty/", "renamed.txt",
                                        "owned.txt", "view.txt"}));
    const std::vector<std::string> contents = {"plain text", "zstd text", "",
                                               "plain text", "owned",     "view"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].data, contents[i]) << entries[i].name;
        if (entries[i].name != "empty/") {
            EXPECT_EQ(entries[i].method, ZIP_CM_DEFLATE) << entries[i].name;
        }
        // 315532800 is 1980-01-01 in Unix seconds, where ZIP's DOS dates begin; the extra 86400
        // asks for more than a day later, so a member left at that earliest date fails.
        EXPECT_GT(entries[i].mtime, 315532800u + 86400) << entries[i].name;
    }
}

TEST(ZipWriter, DamagedSourceMemberFailsTheCloseAndWritesNothing) {
    TempFolder dir;
    const auto source_path = dir / "source.zip";
    auto bad_crc = zip_fixture::stored_member("bad.txt", "payload");
    bad_crc.crc ^= 1;
    zip_fixture::write_raw_zip(source_path,
                               {zip_fixture::stored_member("good.txt", "ok"), bad_crc});
    const auto target_path = dir / "target.zip";
    const ZipReader source(source_path);
    ZipWriter out(target_path);
    // Neither copy is inside the try block: queueing the damaged member must not throw, and the
    // bad checksum has to surface in close().
    out.copy_member(source, 0);
    out.copy_member(source, 1);
    try {
        out.close();
        ADD_FAILURE() << "close succeeded";
    } catch (const ZipError& error) {
        EXPECT_EQ(error.failure(), Failure::damaged) << error.what();
    }
    // The sound member is not kept either; a failed close leaves no partial archive.
    EXPECT_FALSE(std::filesystem::exists(target_path));
}

}  // namespace
}  // namespace core::zip_archive
