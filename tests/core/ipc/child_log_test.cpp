/*
 * Checks how log records are laid out, bounded and written to rotating files. The format and bound
 * tests stay in the test process, the second catching what log() passes on through a registered
 * handler. The rotation test calls setup_child_logging() and log() in forked children, one after
 * the other on the same folder, and the parent then reads the files they left.
 */
#include "core/ipc/child_log.h"

#include <gtest/gtest.h>

#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using test_support::TempFolder;

TEST(IpcLog, RecordFormatsForFileAndStandardError) {
    std::tm when{};
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 9;
    when.tm_min = 26;
    when.tm_sec = 53;
    when.tm_isdst = -1;
    // The extra 700 ms must be dropped, not rounded up: the expected text still shows second 53.
    LogRecord record{
        std::chrono::system_clock::from_time_t(std::mktime(&when)) + std::chrono::milliseconds(700),
        LogLevel::error, "ipc", "on_command callback error", "Error: boom"};
    EXPECT_EQ(format_file_record(record),
              "2025-03-14 09:26:53 [ipc] ERROR: on_command callback error\nError: boom\n");
    EXPECT_EQ(format_stderr_record(record), "[ipc] on_command callback error\nError: boom\n");
    record.level = LogLevel::warning;
    record.trace.clear();
    // The time stamp takes 10 + 1 + 8 = 19 characters, so this compares what follows it. With an
    // empty trace the record ends after one line.
    EXPECT_EQ(format_file_record(record).substr(19), " [ipc] WARNING: on_command callback error\n");
}

TEST(IpcLog, ARecordIsCutToItsBoundAtACharacterBoundary) {
    std::vector<LogRecord> records;
    // Declared after records, so it is destroyed before the vector that the handler writes to.
    LogHandlerRegistration registration =
        add_log_handler([&](const LogRecord& record) { records.push_back(record); });
    // "ä" is two bytes: the bound falls inside the last one that would fit.
    const std::string message = "x" + [] {
        std::string text;
        for (int i = 0; i < 40000; ++i) text += "ä";
        return text;
    }();
    log(LogLevel::warning, "ipc", message, std::string(100000, 't'));
    log(LogLevel::warning, "ipc", "short", "");
    ASSERT_EQ(records.size(), 2u);
    // The single "x" in front gives each prefix of whole characters an odd length, so an even
    // bound splits an "ä" and one byte less is kept.
    const std::string kept = message.substr(0, kMaxLogRecordBytes - 1);
    EXPECT_EQ(records[0].message,
              kept + "... [" + std::to_string(message.size() - kept.size()) + " bytes cut]");
    EXPECT_EQ(records[0].trace, std::string(kMaxLogRecordBytes, 't') + "... [" +
                                    std::to_string(100000 - kMaxLogRecordBytes) + " bytes cut]");
    EXPECT_EQ(records[1].message, "short");
}

TEST(IpcLog, ChildLogAppendsAcrossRunsAndRotatesBySize) {
    TempFolder dir;
    std::filesystem::path folder = dir.path() / "made" / "data";
    // The handlers stay for the life of a process: set them up in children.
    auto run_child = [&](int records) {
        // Empties the buffer before fork(), or the child would inherit pending output and could
        // print it again.
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            setup_child_logging("scanner", folder, LogFileOptions{400, 2});
            for (int i = 0; i < records; ++i) {
                log(LogLevel::info, "ipc", format_text("record %02d", i));
            }
            // The _exit() below flushes no stdio buffers, so records must have reached the file by
            // then.
            log(LogLevel::debug, "ipc", "debug is dropped");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(run_child(2));
    ASSERT_TRUE(run_child(1));
    std::string first = test_support::read_file(folder / "scanner.log");
    EXPECT_NE(first.find("[ipc] INFO: record 01\n"), std::string::npos);
    EXPECT_EQ(first.find("debug is dropped"), std::string::npos);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 3);  // appended, not truncated

    // Three records are there already. Nine take 378 bytes and a tenth would make 420, so the 43
    // records need five files. The newest three remain, the current one with records 33 to 39.
    ASSERT_TRUE(run_child(40));  // each record is 42 bytes: about 9 per file
    EXPECT_LE(std::filesystem::file_size(folder / "scanner.log"), 400u);
    EXPECT_TRUE(std::filesystem::exists(folder / "scanner.log.1"));
    EXPECT_TRUE(std::filesystem::exists(folder / "scanner.log.2"));
    EXPECT_FALSE(std::filesystem::exists(folder / "scanner.log.3"));
    EXPECT_NE(test_support::read_file(folder / "scanner.log").find("record 39"), std::string::npos);
}

TEST(IpcLog, AFolderThatCannotBeMadeIsReported) {
    TempFolder dir;
    // A plain file stands where a parent folder is needed, so creating "data" below it fails.
    test_support::write_file(dir.path() / "blocker", "a file in the way");
    EXPECT_THROW(setup_child_logging("api", dir.path() / "blocker" / "data"),
                 std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace core::ipc
