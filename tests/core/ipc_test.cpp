/*
 * Exercises the line-based JSON channel between a parent and its child processes, along with the
 * logging and process metrics built around it. Messages are encoded to one line, travel through
 * real pipes, are split by LineReader and parsed again; ParentConnection joins these steps with a
 * handler for input and helpers for output. Most pipe tests depend on the order of closing: a
 * reader finishes only once the write end is closed. Tests that redirect standard streams or
 * install lasting log handlers do so in forked children.
 */
#include "core/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::LogCapture;
using test_support::TempFolder;

// Owns both ends of a pipe. An end is -1 once closed, so a test can close it early and the
// destructor will not close a reused descriptor number.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    // Expects a single write to take the whole text. It blocks when the pipe is full, so large
    // texts need a reader running at the same time.
    void put(const std::string& text) const {
        ASSERT_EQ(::write(write, text.data(), text.size()), (ssize_t)text.size());
    }
    // Everything until the writer closes.
    std::string drain() const {
        // Returns only after the write end is closed everywhere, including copies held by a forked
        // process; otherwise the read waits forever.
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0) text.append(chunk, n);
        return text;
    }
};

TEST(IpcLineFormat, EncodesOneLineWithSpacedSeparatorsAndRawUtf8) {
    struct Case {
        Json message;
        std::string line;
    };
    const Case cases[] = {
        {Json{{"evt", "ready"}, {"pid", 42}}, "{\"evt\": \"ready\", \"pid\": 42}\n"},
        {Json{{"evt", "log"}, {"msg", "a\nb\t\"c\"\\"}},
         "{\"evt\": \"log\", \"msg\": \"a\\nb\\t\\\"c\\\"\\\\\"}\n"},
        {Json{{"cmd", "scan"}, {"folders", {"/m/Zahnräder", "/m/日本"}}},
         "{\"cmd\": \"scan\", \"folders\": [\"/m/Zahnräder\", \"/m/日本\"]}\n"},
        {Json{{"evt", "metrics"}, {"ram_mb", 120.6}, {"cpu_pct", 0.0}},
         "{\"evt\": \"metrics\", \"ram_mb\": 120.6, \"cpu_pct\": 0.0}\n"},
        {Json{{"evt", "x"}, {"nested", {{"a", nullptr}, {"b", true}}}, {"empty", Json::array()}},
         "{\"evt\": \"x\", \"nested\": {\"a\": null, \"b\": true}, \"empty\": []}\n"},
    };
    // Each case is checked both ways, so the encoder cannot drift from what the parser accepts.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_line(c.message), c.line);
        ParsedLine back = parse_line(c.line);
        ASSERT_EQ(back.kind, ParsedLine::Kind::ok) << c.line;
        EXPECT_EQ(back.value, c.message);
    }
}

TEST(IpcLineFormat, ReadsLinesStrippedAndSkipsWhatIsNotJson) {
    using Kind = ParsedLine::Kind;
    struct Case {
        std::string bytes;
        Kind kind;
        Json value;
    };
    // Blank lines are kept apart from broken ones, and values other than objects still count as
    // ok. In the undecodable cases \xff and \xfe give one replacement character each, while the
    // cut-off sequence \xe2\x82 gives a single one for both bytes.
    const Case cases[] = {
        {"{\"evt\": \"ready\"}\r", Kind::ok, Json{{"evt", "ready"}}},
        {"  \t{\"evt\":\"ready\"}  ", Kind::ok, Json{{"evt", "ready"}}},
        {"", Kind::empty, {}},
        {"   \t\r", Kind::empty, {}},
        {"{", Kind::invalid, {}},
        {"not json", Kind::invalid, {}},
        {"[1, 2]", Kind::ok, Json{1, 2}},
        {"7", Kind::ok, Json(7)},
        // Undecodable bytes become U+FFFD and the line still parses.
        {"{\"path\": \"caf\xff\xfe.stl\"}", Kind::ok, Json{{"path", "caf\uFFFD\uFFFD.stl"}}},
        {"{\"path\": \"\xe2\x82\"}", Kind::ok, Json{{"path", "\uFFFD"}}},
        // Nesting deeper than any message has is refused before a value is built.
        {"{\"evt\": \"log\", \"msg\": " + std::string(20000, '[') + std::string(20000, ']') + "}",
         Kind::invalid,
         {}},
    };
    for (const auto& c : cases) {
        ParsedLine parsed = parse_line(c.bytes);
        EXPECT_EQ(parsed.kind, c.kind) << c.bytes;
        // The other kinds carry only a placeholder value in the table, so there is nothing to
        // compare.
        if (c.kind == Kind::ok) {
            EXPECT_EQ(parsed.value, c.value) << c.bytes;
        }
    }
}

TEST(IpcLineReader, SplitsAtLineFeedsKeepsALastLineAndLongLines) {
    Pipe pipe;
    std::string long_line(200000, 'x');
    // 200000 bytes are more than a pipe holds by default on Linux, so writing on the reading
    // thread would block before the first read.
    std::thread writer([&] {
        pipe.put("one\n\ntwo\r\n" + long_line + "\nlast without feed");
        pipe.close_write();
    });
    LineReader reader(pipe.read);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    // Only the line feed is removed. Empty lines and the carriage return are passed on, and
    // parse_line deals with them.
    EXPECT_EQ(lines,
              (std::vector<std::string>{"one", "", "two\r", long_line, "last without feed"}));
}

TEST(IpcLineReader, ALineLongerThanTheLimitIsSkippedToItsLineFeedWithAWarning) {
    LogCapture log;
    Pipe pipe;
    const std::string at_limit(100, 'y');
    std::thread writer([&] {
        // The limit is inclusive: 101 bytes are skipped, exactly 100 are returned.
        pipe.put("short\n" + std::string(101, 'x') + "\nnext\n" + at_limit + "\n");
        pipe.put(std::string(300000, 'z'));              // many reads long, then its line feed
        pipe.put("\nafter\n" + std::string(5000, 'w'));  // a last line without one
        pipe.close_write();
    });
    LineReader reader(pipe.read, -1, "test", 100);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    writer.join();
    EXPECT_EQ(lines, (std::vector<std::string>{"short", "next", at_limit, "after"}));
    // One warning per skipped line, however many reads it took: the x, z and w lines. The w line
    // has no line feed and is dropped at the end of input rather than returned in part.
    EXPECT_EQ(log.count("WARNING ipc: [test] line longer than 100 bytes skipped"), 3u);
}

// An endpoint on pipes: the test writes its input and reads its output.
struct EndpointFixture {
    // The pipes must be declared before conn, whose initializer reads their descriptors. Members
    // are destroyed in reverse, so conn also goes before the pipes do.
    Pipe input;
    Pipe output;
    std::vector<Json> received;
    std::function<void(const Json&)> extra;
    // The message is recorded before extra runs, so one whose handler throws still counts as
    // received.
    ParentConnection conn{[this](const Json& message) {
                              received.push_back(message);
                              if (extra) extra(message);
                          },
                          input.read, output.write};

    // Ends the output first, because drain would otherwise wait forever. Call it once, after the
    // last send.
    std::vector<Json> sent_lines() {
        output.close_write();
        std::vector<Json> lines;
        std::string text = output.drain();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(Json::parse(text.substr(start, end - start)));
        }
        return lines;
    }
};

TEST(IpcParentConnection, ListenHandsOnCommandsUntilShutdownWithExtraMembers) {
    EndpointFixture f;
    // Of the nine lines four reach the handler. The blank ones, the broken one and the array are
    // skipped, but objects with a missing or non-string cmd are handed on. The shutdown command is
    // delivered too before listening stops, and the line behind it is not.
    f.input.put(
        "{\"cmd\": \"scan\", \"folder\": \"/a\"}\n"
        "\n"
        "   \n"
        "{\n"
        "[1, 2]\n"
        "{\"evt\": \"no cmd\"}\n"
        "{\"cmd\": 5}\n"
        "{\"cmd\": \"shutdown\", \"reason\": \"bye\"}\n"
        "{\"cmd\": \"after shutdown\"}\n");
    EXPECT_TRUE(f.conn.connected());
    EXPECT_EQ(f.conn.listen(), ParentConnection::ListenEnd::shutdown);
    EXPECT_FALSE(f.conn.connected());
    // The write end is still open here, so listen returned because of the command and not because
    // the input ran out.
    EXPECT_FALSE(f.conn.input_ended());
    ASSERT_EQ(f.received.size(), 4u);
    EXPECT_EQ(f.received[0]["folder"], "/a");
    EXPECT_EQ(f.received[1], (Json{{"evt", "no cmd"}}));
    EXPECT_EQ(f.received[2]["cmd"], 5);
    EXPECT_EQ(f.received[3], (Json{{"cmd", "shutdown"}, {"reason", "bye"}}));
}

TEST(IpcParentConnection, AFailingHandlerIsLoggedAndTheNextCommandHandled) {
    LogCapture log;
    EndpointFixture f;
    f.extra = [](const Json& message) {
        // Indexing a const JSON object needs the key to exist, so the lines put into this test
        // must carry cmd.
        if (message["cmd"] == "boom") throw std::runtime_error("handler broke");
    };
    f.input.put("{\"cmd\": \"boom\"}\n{\"cmd\": \"next\"}\n");
    // Without this, listen would wait for more input after the second command.
    f.input.close_write();
    EXPECT_EQ(f.conn.listen(), ParentConnection::ListenEnd::input_ended);
    ASSERT_EQ(f.received.size(), 2u);
    EXPECT_EQ(f.received[1]["cmd"], "next");
    EXPECT_EQ(log.count("ERROR ipc: on_command callback error"), 1u);
}

TEST(IpcParentConnection, TheEndOfTheInputEndsListenAndIsVisible) {
    EndpointFixture f;
    f.input.put("{\"cmd\": \"config_changed\"}\n");
    f.input.close_write();
    EXPECT_EQ(f.conn.listen(), ParentConnection::ListenEnd::input_ended);
    EXPECT_TRUE(f.conn.input_ended());
    EXPECT_FALSE(f.conn.connected());
    EXPECT_EQ(f.received.size(), 1u);
}

TEST(IpcParentConnection, ListenAfterCloseHandlesNoFurtherLine) {
    EndpointFixture f;
    // Closing comes first: the line written afterwards is readable, yet listen must return without
    // handing it on.
    f.conn.close();
    f.input.put("{\"cmd\": \"scan\"}\n");
    EXPECT_EQ(f.conn.listen(), ParentConnection::ListenEnd::closed);
    EXPECT_TRUE(f.received.empty());
}

TEST(IpcParentConnection, SendHelpersWriteTheirMembersInOrder) {
    EndpointFixture f;
    EXPECT_TRUE(f.conn.send_ready());
    EXPECT_TRUE(f.conn.send_ready(Json{{"port", 8776}}));
    // Extra members override the standard ones: pid becomes 1 but keeps its place ahead of port.
    EXPECT_TRUE(f.conn.send_ready(Json{{"pid", 1}, {"port", 1}}));
    // Blanks and the trailing line feed belong to the text and are not trimmed.
    EXPECT_TRUE(f.conn.send_log("scanner", "  Zahnräder\n"));
    EXPECT_TRUE(f.conn.send_log("watcher", "w", "warn"));
    EXPECT_TRUE(f.conn.send_error("Init failed: x", true));
    EXPECT_TRUE(f.conn.send_error("e"));
    EXPECT_TRUE(f.conn.send_status("watching"));
    EXPECT_TRUE(f.conn.send_progress(Json{{"running", true}, {"processed", 3}}));
    std::vector<Json> lines = f.sent_lines();
    int pid = ::getpid();
    std::vector<Json> expected = {
        Json{{"evt", "ready"}, {"pid", pid}},
        Json{{"evt", "ready"}, {"pid", pid}, {"port", 8776}},
        Json{{"evt", "ready"}, {"pid", 1}, {"port", 1}},
        Json{{"evt", "log"}, {"channel", "scanner"}, {"level", "info"}, {"msg", "  Zahnräder\n"}},
        Json{{"evt", "log"}, {"channel", "watcher"}, {"level", "warn"}, {"msg", "w"}},
        Json{{"evt", "error"}, {"msg", "Init failed: x"}, {"fatal", true}},
        Json{{"evt", "error"}, {"msg", "e"}, {"fatal", false}},
        Json{{"evt", "status"}, {"state", "watching"}},
        Json{{"evt", "progress"}, {"running", true}, {"processed", 3}},
    };
    // Stops here on a mismatch, since the loop indexes both vectors with one counter.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // ordered_json equality compares member order too.
        EXPECT_EQ(lines[i].dump(), expected[i].dump());
    }
}

TEST(IpcParentConnection, AWriteToAVanishedReaderDisconnectsWithoutFailing) {
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a pipe without a reader returns an error instead of ending
    // the process. The setting is process-wide and is not undone here.
    EndpointFixture f;
    f.output.close_read();
    EXPECT_FALSE(f.conn.send(Json{{"evt", "log"}}));
    EXPECT_FALSE(f.conn.connected());
    EXPECT_FALSE(f.conn.send(Json{{"evt", "log"}}));  // tried again, no throw
}

TEST(IpcParentConnection, LinesOfManyThreadsNeverInterleave) {
    EndpointFixture f;
    // Longer than the 4096 bytes Linux writes to a pipe atomically, so only the connection's own
    // ordering can keep the lines whole.
    std::string text(5000, 'y');
    std::thread reader_thread;
    std::string all;
    // About a megabyte is sent in total, so the pipe has to be emptied while the writers run.
    reader_thread = std::thread([&] { all = f.output.drain(); });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) f.conn.send(Json{{"evt", "log"}, {"t", t}, {"msg", text}});
        });
    }
    for (auto& w : writers) w.join();
    // Must follow the joins of the writers, which still use the descriptor, and precede the join
    // of the reader, which waits for the end of input. Only after that join may the text be read
    // here.
    f.output.close_write();
    reader_thread.join();
    std::size_t lines = 0;
    for (std::size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos;
         start = end + 1, ++lines) {
        ASSERT_EQ(parse_line(all.substr(start, end - start)).kind, ParsedLine::Kind::ok);
    }
    EXPECT_EQ(lines, 200u);
}

// In a forked child: ordinary output lands on standard error, the channel
// keeps the real standard output, and close() gives it back.
TEST(IpcParentConnection, OrdinaryOutputGoesToStandardErrorWhileOpen) {
    Pipe out;
    Pipe err;
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        {
            // Created after the redirections, so that it takes the pipes for the real standard
            // output and standard error.
            ParentConnection conn;
            std::printf("plain print\n");
            // Into a pipe, stdout is fully buffered. Flushing now writes the text while descriptor
            // 1 still leads to standard error, not after close() has restored it.
            std::fflush(stdout);
            conn.send(Json{{"evt", "ready"}});
            conn.close();
            std::printf("after close\n");
            // _exit does not flush stdio buffers, so the last text would be lost without this.
            std::fflush(stdout);
        }
        ::_exit(0);
    }
    // The parent's copies of the write ends must go, or drain would never see the end even after
    // the child exits.
    out.close_write();
    err.close_write();
    std::string channel = out.drain();
    std::string errors = err.drain();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(channel, "{\"evt\": \"ready\"}\nafter close\n");
    EXPECT_EQ(errors, "plain print\n");
}

TEST(IpcParentConnection, IsIpcChildOnlyForExactlyOne) {
    // The comparison is exact: a trailing blank or "true" does not count.
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}};
    for (const auto& [value, expected] : cases) {
        ::setenv("BRIMLOW_IPC_CHILD", value, 1);
        EXPECT_EQ(is_ipc_child(), expected) << '"' << value << '"';
    }
    ::unsetenv("BRIMLOW_IPC_CHILD");
    EXPECT_FALSE(is_ipc_child());
}

TEST(IpcLog, RecordFormatsForFileAndStandardError) {
    std::tm when{};
    // tm_year counts from 1900 and tm_mon from 0, so 2 is March. With tm_isdst at -1, mktime works
    // out daylight saving itself, which makes the expected text hold in any time zone.
    when.tm_year = 2025 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 14;
    when.tm_hour = 9;
    when.tm_min = 26;
    when.tm_sec = 53;
    when.tm_isdst = -1;
    LogRecord record{
        std::chrono::system_clock::from_time_t(std::mktime(&when)) + std::chrono::milliseconds(700),
        LogLevel::error, "ipc", "on_command callback error", "Error: boom"};
    // The 700 milliseconds are dropped and not rounded, so the second stays 53.
    EXPECT_EQ(format_file_record(record),
              "2025-03-14 09:26:53 [ipc] ERROR: on_command callback error\nError: boom\n");
    EXPECT_EQ(format_stderr_record(record), "[ipc] on_command callback error\nError: boom\n");
    record.level = LogLevel::warning;
    record.trace.clear();
    // The timestamp takes 19 characters, 10 for the date, a blank and 8 for the time. With the
    // trace empty, no second line follows.
    EXPECT_EQ(format_file_record(record).substr(19), " [ipc] WARNING: on_command callback error\n");
}

TEST(IpcLog, ARecordIsCutToItsBoundAtACharacterBoundary) {
    std::vector<LogRecord> records;
    // Declared after records and so destroyed before it, as the handler refers to that vector.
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
    // After the leading x, the two-byte characters start at odd offsets. With an even bound, the
    // last byte inside it is the first half of a character, so that byte is cut as well and one
    // less than the bound is kept.
    const std::string kept = message.substr(0, kMaxLogRecordBytes - 1);
    EXPECT_EQ(records[0].message,
              kept + "... [" + std::to_string(message.size() - kept.size()) + " bytes cut]");
    // Message and trace are bounded separately. Single-byte text is cut exactly at the bound, and
    // the note about the cut comes on top of it.
    EXPECT_EQ(records[0].trace, std::string(kMaxLogRecordBytes, 't') + "... [" +
                                    std::to_string(100000 - kMaxLogRecordBytes) + " bytes cut]");
    EXPECT_EQ(records[1].message, "short");
}

TEST(IpcLog, ChildLogAppendsAcrossRunsAndRotatesBySize) {
    TempFolder dir;
    // Neither level exists yet, so the setup has to create both.
    std::filesystem::path folder = dir.path() / "made" / "data";
    // The handlers stay for the life of a process: set them up in children.
    auto run_child = [&](int records) {
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid == 0) {
            int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            // 400 bytes per file and two older files, as the checks at the end of the test show.
            setup_child_logging("scanner", folder, LogFileOptions{400, 2});
            for (int i = 0; i < records; ++i) {
                log(LogLevel::info, "ipc", format_text("record %02d", i));
            }
            log(LogLevel::debug, "ipc", "debug is dropped");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed or ended on an exception makes this false, so a failure in there is
        // not lost.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(run_child(2));
    ASSERT_TRUE(run_child(1));
    std::string first = test_support::read_file(folder / "scanner.log");
    // Only the first run writes record 01, so finding it after the second run proves that the file
    // was kept.
    EXPECT_NE(first.find("[ipc] INFO: record 01\n"), std::string::npos);
    EXPECT_EQ(first.find("debug is dropped"), std::string::npos);
    EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 3);  // appended, not truncated

    // Nine records make 378 bytes and a tenth would make 420, over the limit. With the 3 from
    // before, 43 records need five files, more than the three that are kept, so the oldest are
    // deleted.
    ASSERT_TRUE(run_child(40));  // each record is 42 bytes: about 9 per file
    EXPECT_LE(std::filesystem::file_size(folder / "scanner.log"), 400u);
    EXPECT_TRUE(std::filesystem::exists(folder / "scanner.log.1"));
    EXPECT_TRUE(std::filesystem::exists(folder / "scanner.log.2"));
    EXPECT_FALSE(std::filesystem::exists(folder / "scanner.log.3"));
    EXPECT_NE(test_support::read_file(folder / "scanner.log").find("record 39"), std::string::npos);
}

TEST(IpcLog, AFolderThatCannotBeMadeIsReported) {
    TempFolder dir;
    // A regular file stands where a parent directory is needed, so creating the folder below it
    // has to fail.
    test_support::write_file(dir.path() / "blocker", "a file in the way");
    EXPECT_THROW(setup_child_logging("api", dir.path() / "blocker" / "data"),
                 std::filesystem::filesystem_error);
}

TEST(IpcMetrics, StatIsReadAfterTheLastParenthesis) {
    // After the state letter come ten numbers to skip, then the two tick counts that are added:
    // 150 + 25 = 175.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 150 25 0 0 20 0 1 0";
    struct Case {
        std::string text;
        std::optional<std::uint64_t> ticks;
    };
    // Searching for the first ')' would split the second name too early. Text that ends before the
    // second count, or has a letter inside a number, gives no value instead of a partial sum.
    const Case cases[] = {
        {"1234 (brimlow-api)" + tail, 175},
        {"1234 (a b) c) d)" + tail, 175},  // blanks and ')' in the program name
        {"1234 (x)", std::nullopt},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 150", std::nullopt},
        {"1234 (x) S 1 2 3 4 5 6 7 8 9 10 1a0 25", std::nullopt},
        {"no parenthesis at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_stat_cpu_ticks(c.text), c.ticks) << c.text;
    // The second number is the one wanted; a missing or non-numeric one gives no value.
    EXPECT_EQ(parse_statm_resident_pages("5000 1234 300 1 0 900 0\n"), 1234u);
    EXPECT_EQ(parse_statm_resident_pages("5000"), std::nullopt);
    EXPECT_EQ(parse_statm_resident_pages("5000 x"), std::nullopt);
}

TEST(IpcMetrics, CpuShareOfOneProcessorSinceThePreviousReading) {
    CpuMeter meter;
    EXPECT_EQ(meter.update(1000, 10.0, 100.0), 0.0);         // no baseline yet
    // 400 ticks at 100 per second are 4 seconds of processor time within 2 seconds, hence 200
    // percent.
    EXPECT_EQ(meter.update(1400, 12.0, 100.0), 200.0);       // two processors busy
    EXPECT_EQ(meter.update(1400, 14.0, 100.0), 0.0);         // idle
    // Returns 0 to avoid dividing by zero time, but still stores 1500 as the new tick count. The
    // next reading is therefore 7 ticks, 0.07 seconds over 2 seconds, or 3.5 percent; from 1400 it
    // would be 53.5.
    EXPECT_EQ(meter.update(1500, 14.0, 100.0), 0.0);         // clock did not advance
    EXPECT_DOUBLE_EQ(meter.update(1507, 16.0, 100.0), 3.5);  // measured from the replaced baseline
}

TEST(IpcMetrics, ReadingOfThisProcessAndItsEvent) {
    ProcessFigures figures = get_process_metrics();
    EXPECT_GT(figures.ram_mb, 1.0);
    EXPECT_GE(figures.cpu_pct, 0.0);
    EXPECT_EQ(encode_line(metrics_event({120.6, 3.5})),
              "{\"evt\": \"metrics\", \"ram_mb\": 120.6, \"cpu_pct\": 3.5}\n");
}

TEST(IpcMetrics, ReporterSendsWhileConnectedAndStopsWhenDestroyed) {
    EndpointFixture f;
    // Tells the waiting test that a line has arrived. first_line itself is read only after the
    // reader is joined, so it needs no lock.
    std::atomic<bool> got_line{false};
    std::string first_line;
    std::thread reader([&] {
        LineReader lines(f.output.read);
        if (auto line = lines.next()) {
            first_line = *line;
            got_line = true;
        }
        // Keeps emptying the pipe after the first line, so that the reporter cannot block on a
        // full one.
        while (lines.next()) {
        }
    });
    {
        // The inner scope destroys the reporter before the output is closed, so it does not write
        // to a closed descriptor.
        auto reporter = start_metrics_thread(f.conn, 0.01);
        EXPECT_TRUE(ipc_test::wait_until([&] { return got_line.load(); }));
    }
    // Gives the reader its end of input; without it the join below would wait forever.
    f.output.close_write();
    reader.join();
    ParsedLine first = parse_line(first_line);
    ASSERT_EQ(first.kind, ParsedLine::Kind::ok);
    EXPECT_EQ(first.value.begin().key(), "evt");
    EXPECT_EQ(first.value["evt"], "metrics");
    EXPECT_TRUE(first.value["ram_mb"].is_number());
    EXPECT_TRUE(first.value["cpu_pct"].is_number());
}

}  // namespace
}  // namespace core::ipc
