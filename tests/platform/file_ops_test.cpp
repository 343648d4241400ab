/*
 * Runs the file operations on real temporary folders and checks both the outcome and what is left
 * on disk. Most failures are compared by errno through error_of, and names_in lists a folder
 * afterwards so that a forgotten temporary shows up. Moves between file systems need a second
 * writable one at /dev/shm; where there is none, those parts are skipped. The lock tests watch a
 * table of counts shared by the whole process, so each must let go of its locks before the next
 * begins.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "support/peak_memory.h"
#include "support/temp_folder.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    // Goes one level deep and lists dot files too, so a hidden temporary left beside a target
    // makes the set differ. A subfolder counts as one name, whatever it holds.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The error code a call ends with; 0 when it succeeds.
template <typename Call>
int error_of(Call call) {
    // Only filesystem_error is turned into a number. An exception of another type passes through
    // and fails the test, so a comparison with an errno also checks the type thrown.
    try {
        call();
        return 0;
    } catch (const fs::filesystem_error& error) {
        return error.code().value();
    }
}

// A folder on another file system than the temporary folder, where there is one.
std::optional<TempFolder> folder_on_other_file_system() {
    struct stat shm {};
    struct stat tmp {};
    // The device numbers must differ: on a single file system a move is a plain rename, and the
    // tests that want a copy would pass without making one. Any stat that fails also means there
    // is no second file system to use.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(fs::temp_directory_path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
        return std::nullopt;
    }
    return std::optional<TempFolder>(std::in_place, "/dev/shm");
}

std::string bytes_over_a_buffer() {
    // The size is 1.5 MiB, 1572864 bytes. The pattern repeats every 251 bytes, which divides no
    // power of two, so blocks copied twice or in the wrong order change the content: offset 0
    // holds 0, while offset 1048576 holds 149.
    std::string bytes((3 << 20) / 2, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

TEST(MoveNoReplace, MovesFilesAndFoldersWithinOneFileSystem) {
    TempFolder folder;
    write_file(folder / "file.stl", "solid");
    fs::create_directory(folder / "models");
    write_file(folder / "models" / "inner.stl", "inner");

    platform::move_no_replace(folder / "file.stl", folder / "moved.stl");
    platform::move_no_replace(folder / "models", folder / "moved-models");

    // Comparing the whole set proves three things at once: both new names exist, both old ones are
    // gone, and no temporary stayed behind.
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"moved.stl", "moved-models"}));
    EXPECT_EQ(read_file(folder / "moved.stl"), "solid");
    EXPECT_EQ(read_file(folder / "moved-models" / "inner.stl"), "inner");
}

TEST(MoveNoReplace, NeverReplacesAnExistingTarget) {
    TempFolder source_folder;
    std::optional<TempFolder> other = folder_on_other_file_system();
    // The same checks run once for a target beside the source and once, where possible, for a
    // target on another file system, because the two moves work differently. The pointers stay
    // valid since both folders outlive the list.
    std::vector<const TempFolder*> target_folders = {&source_folder};
    if (other) target_folders.push_back(&*other);

    for (const TempFolder* target_folder : target_folders) {
        const fs::path source = source_folder / "source.stl";
        const fs::path target = *target_folder / "target.stl";
        write_file(source, "new");
        write_file(target, "old");

        EXPECT_EQ(error_of([&] { platform::move_no_replace(source, target); }), EEXIST)
            << target_folder->path();
        EXPECT_EQ(read_file(source), "new");
        EXPECT_EQ(read_file(target), "old");
        // In the source's own folder both source.stl and target.stl remain, which makes 2 names;
        // in the other folder there is only target.stl, which makes 1. One more name would be an
        // unfinished copy.
        EXPECT_EQ(names_in(target_folder->path()).size(), target_folder == &source_folder ? 2u : 1u)
            << "a temporary file was left behind";
    }
}

TEST(MoveNoReplace, CopiesAcrossFileSystemsKeepingContentModeAndTimes) {
    std::optional<TempFolder> source_folder = folder_on_other_file_system();
    if (!source_folder) GTEST_SKIP() << "/dev/shm is not a separate writable file system here";
    TempFolder target_folder;
    const fs::path source = *source_folder / "model.3mf";
    const fs::path target = target_folder / "model.3mf";
    const std::string bytes = bytes_over_a_buffer();
    write_file(source, bytes);
    ::chmod(source.c_str(), 0640);
    // utimensat takes the access time first and the modification time second, so times[1] is the
    // one compared below. Its nanoseconds are not zero, so a copy that kept whole seconds only
    // would fail. The access time is not compared, as reading a file may change it.
    const timespec times[2] = {{1000000000, 123456789}, {1234567890, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    platform::move_no_replace(source, target);

    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(names_in(target_folder.path()), std::set<std::string>{"model.3mf"});
    // Compared as a bool so that a mismatch does not print two strings of 1.5 MiB.
    EXPECT_TRUE(read_file(target) == bytes);
    struct stat moved {};
    ASSERT_EQ(::stat(target.c_str(), &moved), 0);
    // The mask 07777 drops the file type bits that st_mode also carries and keeps the permission
    // bits together with setuid, setgid and sticky.
    EXPECT_EQ(moved.st_mode & 07777, 0640u);
    EXPECT_EQ(moved.st_mtim.tv_sec, times[1].tv_sec);
    EXPECT_EQ(moved.st_mtim.tv_nsec, times[1].tv_nsec);
}

// A caller that journals a move names the copy's temporary beforehand: the
// copy goes there and nowhere else, never over a file that is there.
TEST(MoveNoReplace, CopiesAcrossFileSystemsThroughTheTemporaryNamed) {
    std::optional<TempFolder> source_folder = folder_on_other_file_system();
    if (!source_folder) GTEST_SKIP() << "/dev/shm is not a separate writable file system here";
    TempFolder target_folder;
    const fs::path source = *source_folder / "model.stl";
    const fs::path target = target_folder / "model.stl";
    const fs::path temporary = platform::temporary_sibling_for(target);
    write_file(source, "solid");
    write_file(temporary, "taken");

    // With the named temporary taken, the move must fail before it changes anything: the source
    // stays, the foreign file keeps its bytes, and no target appears. Falling back to another
    // temporary name would break the caller's journal.
    EXPECT_EQ(error_of([&] { platform::move_no_replace(source, target, temporary); }), EEXIST);
    EXPECT_EQ(read_file(source), "solid");
    EXPECT_EQ(read_file(temporary), "taken");
    EXPECT_FALSE(fs::exists(target));

    fs::remove(temporary);
    // The same call succeeds once the name is free. Only model.stl is listed afterwards, so the
    // temporary became the target or was cleared away.
    platform::move_no_replace(source, target, temporary);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(names_in(target_folder.path()), std::set<std::string>{"model.stl"});
    EXPECT_EQ(read_file(target), "solid");
}

// What a move left at its temporary goes; nothing else does.
TEST(RemoveLeftTemporary, RemovesOnlyARegularFileUnderATemporaryNameOfTheTarget) {
    TempFolder folder;
    fs::create_directory(folder / "out");
    const fs::path target = folder / "out" / "model.stl";
    const fs::path kept_file = folder / "kept.stl";
    write_file(target, "target");
    write_file(kept_file, "kept");
    const std::string name = platform::temporary_sibling_for(target).filename().string();
    EXPECT_TRUE(name.starts_with(".model.stl.") && name.ends_with(".tmp")) << name;
    // The name is 31 bytes long: 11 for \".model.stl.\", 16 for the random-looking part and 4 for
    // \".tmp\". The refused cases below show that these 16 must be lowercase hexadecimal digits.
    EXPECT_EQ(name.size(), std::string(".model.stl.").size() + 16 + 4) << name;
    const struct {
        const char* what;
        fs::path path;
        const char* kind;  // "file", "link", "folder" or "none"
        bool removed;
    } cases[] = {
        {"the copy", platform::temporary_sibling_for(target), "file", true},
        {"a link under that name", platform::temporary_sibling_for(target), "link", false},
        {"a folder under that name", platform::temporary_sibling_for(target), "folder", false},
        {"nothing there", platform::temporary_sibling_for(target), "none", false},
        {"the target", target, "file", false},
        {"no suffix", folder / "out" / ".model.stl.tmp", "file", false},
        {"capital digits", folder / "out" / ".model.stl.0123456789ABCDEF.tmp", "file", false},
        {"short suffix", folder / "out" / ".model.stl.0123.tmp", "file", false},
        {"another file's", folder / "out" / ".other.stl.0123456789abcdef.tmp", "file", false},
        {"another folder", folder / ".model.stl.0123456789abcdef.tmp", "file", false},
    };
    // The link and folder cases leave their entry on disk, so the cases after them depend on
    // temporary_sibling_for giving another name on each call. The target itself is not rewritten,
    // as its content is checked after every case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string kind = c.kind;
        if (kind == "file" && c.path != target) write_file(c.path, "copy");
        if (kind == "link") fs::create_symlink(kept_file, c.path);
        if (kind == "folder") fs::create_directory(c.path);
        EXPECT_EQ(platform::remove_left_temporary(c.path, target), c.removed);
        // symlink_status examines the entry itself, so a link counts by its own presence and not
        // by that of kept.stl. An entry should be there unless none was made or the call reported
        // removing it.
        EXPECT_EQ(fs::exists(fs::symlink_status(c.path)), kind != "none" && !c.removed);
        EXPECT_EQ(read_file(target), "target");
        EXPECT_EQ(read_file(kept_file), "kept");
    }
}

TEST(MoveNoReplace, FailsWithoutTouchingAnything) {
    TempFolder folder;
    std::optional<TempFolder> other = folder_on_other_file_system();
    fs::create_directory(folder / "models");
    write_file(folder / "models" / "inner.stl", "inner");

    EXPECT_EQ(error_of([&] { platform::move_no_replace(folder / "missing", folder / "target"); }),
              ENOENT);
    // A missing source must not leave an empty target or a temporary, so the folder still holds
    // just models.
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"models"});
    if (other) {
        // Only files cross file systems; a folder stays where it is.
        EXPECT_EQ(
            error_of([&] { platform::move_no_replace(folder / "models", *other / "models"); }),
            EXDEV);
        EXPECT_EQ(read_file(folder / "models" / "inner.stl"), "inner");
        EXPECT_TRUE(names_in(other->path()).empty());
    }
}

TEST(WriteFileAtomic, WritesNewFilesAndReplacesOldOnesWhole) {
    TempFolder folder;
    const fs::path target = folder / "config.json";

    platform::write_file_atomic(target, "{\"first\": 1}");
    EXPECT_EQ(read_file(target), "{\"first\": 1}");

    ::chmod(target.c_str(), 0640);
    const std::string large = bytes_over_a_buffer();
    // The first write created the file; this one replaces a short file whose mode was changed to
    // 0640. With no mode passed, the replacement has to take over the old one instead of a
    // default.
    platform::write_file_atomic(target, large);
    EXPECT_TRUE(read_file(target) == large);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640)) << "the old file's mode is kept";

    // Empty content is a valid write: it leaves an empty file, with none of the 1.5 MiB before it.
    // The listing after it shows that three writes left no temporary.
    platform::write_file_atomic(target, "");
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"config.json"});
}

TEST(WriteFileAtomic, GivesTheFileTheModeAskedFor) {
    TempFolder folder;
    const fs::path target = folder / "secret.json";
    write_file(target, "old");
    ::chmod(target.c_str(), 0644);

    // A mode passed by the caller wins over that of the existing file, here 0600 over 0644.
    // Keeping the old mode, as in the test above, would leave the token readable by everyone.
    platform::write_file_atomic(target, "token", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(target), "token");
}

TEST(WriteFileAtomic, FailsWithoutLeavingATrace) {
    TempFolder folder;
    fs::create_directory(folder / "a-folder");
    struct Case {
        fs::path target;
        int error;
    };
    const Case cases[] = {
        {folder / "missing" / "file.json", ENOENT},
        {folder / "a-folder", EISDIR},
    };
    // Both targets fail for different reasons: the parent folder is missing, or the target is
    // itself a folder. In the second case a temporary could be left beside the folder or inside
    // it, so both places are checked.
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { platform::write_file_atomic(c.target, "bytes"); }), c.error)
            << c.target;
        EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"a-folder"});
        EXPECT_TRUE(fs::is_empty(folder / "a-folder"));
    }
}

TEST(RenameDurably, ReplacesTheTargetOrLeavesItAsItWas) {
    TempFolder folder;
    write_file(folder / "new.tmp", "new");
    write_file(folder / "file.json", "old");
    platform::rename_durably(folder / "new.tmp", folder / "file.json");
    EXPECT_EQ(read_file(folder / "file.json"), "new");
    // The first rename used up new.tmp, so the second finds no source and fails with ENOENT. The
    // target must still hold what the first one put there.
    EXPECT_EQ(error_of([&] { platform::rename_durably(folder / "new.tmp", folder / "file.json"); }),
              ENOENT);
    EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"file.json"});
    EXPECT_EQ(read_file(folder / "file.json"), "new");
}

// Every spelling of one file takes one lock: a second holder waits until the
// first lets go. Waiting is seen without a clock: the table counts it.
TEST(PathLock, EverySpellingOfAFileWaitsForTheHolder) {
    TempFolder folder;
    fs::create_directories(folder / "sub");
    write_file(folder / "config.json", "{}");
    fs::create_directory_symlink(folder.path(), folder / "linked");
    fs::create_symlink(folder / "config.json", folder / "link.json");
    const fs::path file = folder / "config.json";
    const fs::path current = fs::current_path();
    // The relative spelling config.json only means this file while the working directory is the
    // test folder. The directory belongs to the whole process, so it is restored after the loop,
    // before the folder is removed.
    fs::current_path(folder.path());
    const fs::path spellings[] = {
        folder.path() / "." / "sub" / ".." / "config.json",
        "config.json",
        folder / "linked" / "config.json",
        folder / "link.json",
        folder / "sub" / ".." / "missing" / ".." / "config.json",
    };
    // The spellings go through dots, a relative path, a linked folder, a linked file and a folder
    // that does not exist. The last could not be opened as written, yet it must reach the same
    // lock.
    for (const fs::path& spelling : spellings) {
        // An optional lets the holder be let go in the middle of the scope, while the second
        // thread is still waiting for it.
        std::optional<platform::PathLock> holder(std::in_place, file);
        std::atomic<bool> second_held{false};
        std::thread second([&] {
            const platform::PathLock lock(spelling);
            second_held = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Two users means the second thread has entered the table, whether it waits or already
        // holds the lock. The 60 seconds only bound a failing run: after them the loop ends and
        // the expectations report the counts.
        while (platform::path_lock_counts().users < 2 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // One file with two users shows that both spellings ended at the same entry; separate
        // entries would count 2 files.
        EXPECT_EQ(platform::path_lock_counts().files, 1u) << spelling;
        EXPECT_EQ(platform::path_lock_counts().users, 2u) << spelling;
        EXPECT_FALSE(second_held) << spelling;
        // Letting go must come before the join. The other way round, this thread would wait for
        // one that waits for the lock held here, and the test would hang.
        holder.reset();
        second.join();
        EXPECT_TRUE(second_held) << spelling;
    }
    fs::current_path(current);
    EXPECT_EQ(platform::path_lock_counts().files, 0u);
}

// Locks of many files, held one after the other or side by side, leave
// nothing behind once let go.
TEST(PathLock, NoEntryOutlivesItsUsers) {
    TempFolder folder;
    // Neither the files nor their missing_ folders exist, so a lock must be obtainable for a path
    // with no parent on disk. Each lock ends with its turn of the loop, so an entry kept by
    // mistake would add up to 20000.
    for (int i = 0; i < 20000; ++i) {
        const platform::PathLock lock(folder / ("missing_" + std::to_string(i)) / "x.gcode");
    }
    {
        const platform::PathLock a(folder / "a.json");
        const platform::PathLock b(folder / "b.json");
        EXPECT_EQ(platform::path_lock_counts().files, 2u);
    }
    EXPECT_EQ(platform::path_lock_counts().files, 0u);
    EXPECT_EQ(platform::path_lock_counts().users, 0u);
}

TEST(OpenRegularFile, OpensRegularFilesAndRefusesEveryOtherTypeWithoutWaiting) {
    TempFolder dir;
    write_file(dir / "model.stl", "solid");
    ASSERT_EQ(::mkfifo((dir / "fifo.stl").c_str(), 0600), 0);  // no writer: a blocking open waits
    fs::create_symlink(dir / "model.stl", dir / "link.stl");
    fs::create_symlink("/dev/zero", dir / "zero.stl");
    // Links are followed and judged by what they lead to: link.stl opens, while zero.stl is
    // refused as a device. A folder gives EISDIR, and the other types that are not regular files
    // give EINVAL.
    const std::pair<fs::path, int> cases[] = {
        {dir / "model.stl", 0},     {dir / "link.stl", 0}, {dir / "fifo.stl", EINVAL},
        {dir / "zero.stl", EINVAL}, {"/dev/null", EINVAL}, {dir.path(), EISDIR},
        {dir / "missing", ENOENT},
    };
    for (const auto& [path, code] : cases) {
        EXPECT_EQ(error_of([&] { platform::open_regular_file(path); }), code) << path;
    }
    platform::UniqueFd fd = platform::open_regular_file(dir / "model.stl");
    char bytes[8];
    // Asking for 8 bytes returns the 5 of \"solid\", so the descriptor is readable and stands at
    // the start of the file.
    EXPECT_EQ(::read(fd.get(), bytes, sizeof bytes), 5);
}

TEST(ReadFileWithin, ReadsARegularFileUpToItsCap) {
    TempFolder dir;
    write_file(dir / "de.json", "{\"_meta\": 1}");
    write_file(dir / "empty.json", "");
    write_file(dir / "eight.json", "12345678");
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    // The cap is inclusive: 8 bytes fit a cap of 8, while a cap of 7 gives no value rather than
    // the first 7 bytes. An empty file gives an empty string, which differs from the missing value
    // of a failed read.
    const struct {
        fs::path path;
        std::size_t cap;
        std::optional<std::string> bytes;
    } cases[] = {
        {dir / "de.json", 100, "{\"_meta\": 1}"}, {dir / "empty.json", 100, ""},
        {dir / "eight.json", 8, "12345678"},      {dir / "eight.json", 7, std::nullopt},
        {dir / "fifo.json", 100, std::nullopt},  // not waited for
        {dir.path(), 100, std::nullopt},          {dir / "missing.json", 100, std::nullopt},
        {"/dev/zero", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::read_file_within(c.path, c.cap), c.bytes) << c.path << " " << c.cap;
    }
}

// A small file under a large cap costs its size, not the cap.
TEST(ReadFileWithin, AllocatesByTheFilesSize) {
    TempFolder dir;
    write_file(dir / "de.json", std::string(4000, 'x'));
    std::optional<std::string> bytes;
    // The cap is 268435456 bytes and the file has 4000. A buffer filled to the cap would push the
    // growth far over the limit of 16 << 20, which is 16777216.
    const auto growth = test_support::peak_memory_growth(
        [&] { bytes = platform::read_file_within(dir / "de.json", std::size_t{256} << 20); });
    // Checked before the skip, so the content is tested even where the memory cannot be measured.
    ASSERT_EQ(bytes, std::string(4000, 'x'));
    if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    EXPECT_LT(*growth, 16 << 20);
}

TEST(MakePrivateFolder, MakesOrTakesAFolderOnlyThisUserEnters) {
    TempFolder dir;
    platform::make_private_folder(dir / "new");
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open",
                    fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read);
    // The folder exists with mode 0774, which the call narrows to 0700. An existing folder is thus
    // taken over and not refused, as long as it is a real one.
    platform::make_private_folder(dir / "open");
    for (const char* name : {"new", "open"}) {
        EXPECT_EQ(fs::status(dir / name).permissions() & fs::perms::all, fs::perms::owner_all)
            << name;
    }
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir / "new", dir / "link");
    // The link leads to a folder that is already private, yet it is refused, since the path itself
    // must be a folder. The parent must exist too: missing is not created on the way to below.
    const std::pair<fs::path, int> refused[] = {
        {dir / "file", ENOTDIR}, {dir / "link", ENOTDIR}, {dir / "missing" / "below", ENOENT}};
    for (const auto& [path, code] : refused) {
        EXPECT_EQ(error_of([&] { platform::make_private_folder(path); }), code) << path;
    }
}

TEST(IsPresent, WhatCannotBeExaminedCountsAsMissing) {
    TempFolder folder;
    write_file(folder / "model.stl", "solid");
    fs::create_symlink(folder / "gone.stl", folder / "dangling");
    // Looking at these paths fails for different reasons, such as a file used as a folder, a link
    // to nothing, an empty path or a name of 5000 bytes. Each must give false and not an
    // exception.
    const struct {
        fs::path path;
        bool present;
    } cases[] = {
        {folder / "model.stl", true},    {folder.path(), true},
        {folder / "missing.stl", false}, {folder / "model.stl" / "below", false},
        {folder / "dangling", false},    {"", false},
        {std::string(5000, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::is_present(c.path), c.present) << c.path;
}

TEST(WriteUniqueFile, WritesANewPrivateFileThatIsRemovedAtTheEnd) {
    TempFolder folder;
    fs::path first;
    {
        const platform::RemovedAtEnd copy(
            platform::write_unique_file(folder.path(), "upload-", ".gcode.3mf", "G1 X1"));
        first = copy.path();
        EXPECT_EQ(first.parent_path(), folder.path());
        EXPECT_TRUE(first.filename().string().starts_with("upload-"));
        EXPECT_TRUE(first.filename().string().ends_with(".gcode.3mf"));
        EXPECT_EQ(read_file(first), "G1 X1");
        EXPECT_EQ(fs::status(first).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Made while the first file still exists, with the same prefix and suffix, so only the
        // part between them can keep the two names apart. Both files go at the end of this block.
        const platform::RemovedAtEnd second(
            platform::write_unique_file(folder.path(), "upload-", ".gcode.3mf", ""));
        EXPECT_NE(second.path(), first);
    }
    EXPECT_TRUE(names_in(folder.path()).empty());
    EXPECT_THROW(platform::write_unique_file(folder / "missing", "a-", ".x", "data"),
                 std::system_error);
}

TEST(WriteUniqueFile, AFileThatCannotBeWrittenWholeIsRemoved) {
    SKIP_UNLESS_MOUNTS_ARE_PERMITTED();
    TempFolder folder;
    const test_support::TmpfsMount small(folder / "small");  // 16 MiB
    // 17 MiB cannot fit the 16 MiB mount, so the write fails after the file was created and
    // perhaps partly filled. The empty listing at the end shows that the partial file was removed.
    const std::string too_much(17u << 20, 'x');
    try {
        platform::write_unique_file(folder / "small", "upload-", ".gcode", too_much);
        ADD_FAILURE() << "a write beyond the free space succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOSPC);
    }
    EXPECT_TRUE(names_in(folder / "small").empty());
}

}  // namespace

namespace {

TEST(TryLockFile, OneHolderAtATimeAndFreeOnceClosed) {
    TempFolder temp;
    const fs::path lock = temp / "held.lock";
    std::optional<platform::UniqueFd> first = platform::try_lock_file(lock);
    ASSERT_TRUE(first);
    EXPECT_TRUE(fs::is_regular_file(lock));
    // Closed on exec: a program started by the holder never holds it on.
    EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);
    // The second try comes from the same process and is still refused, so the lock belongs to the
    // open file and not to the process. Giving up at once instead of waiting keeps this line from
    // hanging.
    EXPECT_FALSE(platform::try_lock_file(lock));
    // Closing the descriptor is what frees the lock; there is no separate unlock call. The try
    // after it succeeds on the same path.
    first.reset();
    EXPECT_TRUE(platform::try_lock_file(lock));
}

TEST(TryLockFile, AFolderThatCannotHoldTheFileThrows) {
    TempFolder temp;
    // A lock held by someone else gives an empty optional, while a lock file that cannot be made
    // throws. Callers can so tell \"busy\" from \"broken\".
    EXPECT_THROW(platform::try_lock_file(temp / "missing" / "held.lock"), std::system_error);
}

}  // namespace
