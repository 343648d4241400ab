/*
 * Checks file_hash against fixed digests, then that it ignores name and folder but not a late
 * change, and last which errors it raises. The files live in a temporary folder owned by the
 * fixture, so each test writes its own. Contents are literals, runs of one letter or a computed
 * byte pattern, with sizes on both sides of a border at 1,048,576 bytes.
 */
#include "scanner/hashing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using scanner::hashing::file_hash;

class FileHashTest : public testing::Test {
  protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        test_support::write_file(folder_ / name, bytes);
        return folder_ / name;
    }

    test_support::TempFolder folder_;
};

// The period of 251 does not divide a power of two, so blocks of that size start differently: byte
// 0 is 0, byte 1,048,576 is 149. A block read twice or out of order would therefore show in the
// hash.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST_F(FileHashTest, GivesTheFirst32HexDigitsOfTheSha256OfTheWholeFile) {
    struct Case {
        std::string name;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty.stl", "", "e3b0c44298fc1c149afbf4c8996fb924"},
        {"abc.stl", "abc", "ba7816bf8f01cfea414140de5dae2223"},
        {"million.stl", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67"},
        {"one_chunk.stl", pattern(1'048'576), "631b84027d6b9e52b539c4e8373622d2"},
        {"chunk_and_a_byte.stl", pattern(1'048'577), "5769f52bc3eef28afa39c6fc68cadb7d"},
        {"binary\r\n.stl", std::string("\0\r\n\x1a\xff", 5), "968f1b5d6071491ed9aed8a0763e16ab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file_hash(write(c.name, c.content)), c.expected) << c.name;
    }
}

TEST_F(FileHashTest, DependsOnTheBytesAloneAndOnAllOfThem) {
    const std::string model = pattern(200'000);
    std::string changed_late = model;
    // One flipped bit three quarters into the file: a hash of the start alone would miss it.
    changed_late[150'000] ^= 1;

    const auto original = file_hash(write("a/model.stl", model));
    EXPECT_EQ(file_hash(write("b/other name.stl", model)), original);
    EXPECT_EQ(file_hash(fs::path(folder_ / "a" / "model.stl").string()), original);
    EXPECT_NE(file_hash(write("c/model.stl", changed_late)), original);
}

TEST_F(FileHashTest, AFileThatCannotBeReadRaisesWithTheSystemError) {
    // A model file swapped for a FIFO or a device node is refused, never read.
    EXPECT_EQ(::mkfifo((folder_ / "fifo.stl").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder_ / "zero.stl");
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so reading
    // either would hang the test.
    const std::vector<std::pair<fs::path, int>> cases = {
        {folder_ / "vanished.stl", ENOENT},
        {folder_.path(), EISDIR},
        {folder_ / "fifo.stl", EINVAL},
        {folder_ / "zero.stl", EINVAL},
    };
    for (const auto& [path, code] : cases) {
        try {
            file_hash(path);
            // The failure is recorded without leaving the loop, so the remaining paths are still
            // tried.
            ADD_FAILURE() << path << " must raise";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code().value(), code) << path;
            EXPECT_EQ(error.path1(), path);
        }
    }
}

}  // namespace
