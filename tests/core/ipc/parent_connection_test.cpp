/*
 * Drives a ParentConnection over pipes, with the test in the role of the parent process. Commands
 * written to the input pipe reach a handler through listen(), which reports whether a shutdown,
 * the end of the input or an earlier close() ended it. Events sent by the connection are read back
 * from the output pipe, which needs its write end closed before a drain can finish. One test forks
 * instead, because it replaces the standard streams of a whole process.
 */
#include "core/ipc/parent_connection.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/ipc/child_log.h"
#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::EndpointFixture;
using ipc_test::LogCapture;
using ipc_test::Pipe;

TEST(IpcParentConnection, ListenHandsOnCommandsUntilShutdownWithExtraMembers) {
    EndpointFixture f;
    // Of these nine lines four are handed on. Blank lines, broken JSON and the array are passed
    // over, while an object goes through even with no "cmd" or a numeric one. The shutdown itself
    // reaches the handler before listen() returns, and the line behind it does not.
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
    // The write end is still open here, so it was the command that ended listen(), not the end of
    // the input.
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
    // The fixture records a message before it calls this, so "boom" counts among the received ones
    // although its handling throws.
    f.extra = [](const Json& message) {
        if (message["cmd"] == "boom") throw std::runtime_error("handler broke");
    };
    f.input.put("{\"cmd\": \"boom\"}\n{\"cmd\": \"next\"}\n");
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
    f.conn.close();
    // The line is already waiting in the pipe, so an empty result shows that listen() left it
    // unhandled rather than found nothing.
    f.input.put("{\"cmd\": \"scan\"}\n");
    EXPECT_EQ(f.conn.listen(), ParentConnection::ListenEnd::closed);
    EXPECT_TRUE(f.received.empty());
}

TEST(IpcParentConnection, SendHelpersWriteTheirMembersInOrder) {
    EndpointFixture f;
    EXPECT_TRUE(f.conn.send_ready());
    EXPECT_TRUE(f.conn.send_ready(Json{{"port", 8776}}));
    // A "pid" given by the caller replaces the process's own, and "port" still follows it.
    EXPECT_TRUE(f.conn.send_ready(Json{{"pid", 1}, {"port", 1}}));
    EXPECT_TRUE(f.conn.send_log("scanner", "  Zahnräder\n"));
    EXPECT_TRUE(f.conn.send_log("watcher", "w", "warn"));
    EXPECT_TRUE(f.conn.send_error("Init failed: x", true));
    EXPECT_TRUE(f.conn.send_error("e"));
    EXPECT_TRUE(f.conn.send_status("watching"));
    EXPECT_TRUE(f.conn.send_progress(Json{{"running", true}, {"processed", 3}}));
    // This closes the write end to let the drain finish, so it has to come after the last send.
    // Until then everything sent must fit in the pipe, as nobody is reading.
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
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // ordered_json equality compares member order too.
        EXPECT_EQ(lines[i].dump(), expected[i].dump());
    }
}

// With SIGPIPE ignored, a write to a pipe without a reader fails with an error instead of killing
// the test process.
TEST(IpcParentConnection, AWriteToAVanishedReaderDisconnectsWithoutFailing) {
    ::signal(SIGPIPE, SIG_IGN);
    EndpointFixture f;
    f.output.close_read();
    EXPECT_FALSE(f.conn.send(Json{{"evt", "log"}}));
    EXPECT_FALSE(f.conn.connected());
    EXPECT_FALSE(f.conn.send(Json{{"evt", "log"}}));  // tried again, no throw
}

TEST(IpcParentConnection, LinesOfManyThreadsNeverInterleave) {
    EndpointFixture f;
    // At 5000 bytes a line is longer than the 4096 that Linux writes to a pipe in one piece, so
    // the kernel alone would not keep the threads' lines apart.
    std::string text(5000, 'y');
    std::thread reader_thread;
    std::string all;
    // About a megabyte passes through, so the pipe has to be drained while the writers run or they
    // would block.
    reader_thread = std::thread([&] { all = f.output.drain(); });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) f.conn.send(Json{{"evt", "log"}, {"t", t}, {"msg", text}});
        });
    }
    // Writers first, then the close, then the reader: its drain returns only when the write end is
    // closed.
    for (auto& w : writers) w.join();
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
    // Text still buffered here would be copied into the child and come out a second time in its
    // pipes.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out.write, 1);
        ::dup2(err.write, 2);
        {
            // The streams are already the two pipes when the connection takes them over. Its scope
            // ends before _exit, which runs no destructors.
            ParentConnection conn;
            std::printf("plain print\n");
            // Without this flush the text would stay buffered until after close() and land in the
            // channel.
            std::fflush(stdout);
            conn.send(Json{{"evt", "ready"}});
            conn.close();
            std::printf("after close\n");
            std::fflush(stdout);
        }
        ::_exit(0);
    }
    // The parent's own copies of the write ends would keep both drains waiting after the child has
    // gone.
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
    // The match is exact, with no trimming: "1 " is refused. The variable is read afresh at each
    // call, as the answer follows every change within one process.
    const std::pair<const char*, bool> cases[] = {
        {"1", true}, {"1 ", false}, {"true", false}, {"0", false}, {"", false}};
    for (const auto& [value, expected] : cases) {
        ::setenv("BRIMLOW_IPC_CHILD", value, 1);
        EXPECT_EQ(is_ipc_child(), expected) << '"' << value << '"';
    }
    ::unsetenv("BRIMLOW_IPC_CHILD");
    EXPECT_FALSE(is_ipc_child());
}

}  // namespace
}  // namespace core::ipc
