/*
 * Checks the output wrapper and the console functions by putting a pipe in place of the real
 * stream and reading back the bytes that arrive. Tests of the wrapper hand it the pipe's write end
 * directly. Tests of the process-wide functions redirect the standard descriptors with dup2 and
 * restore them before they check anything.
 */
#include "core/tee.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using core::tee::TeeStdout;

// A pipe whose read end the test drains.
class Pipe {
  public:
    // The read end does not block. The write end stays open in the same process, so a blocking
    // read on an empty pipe would wait for ever.
    Pipe() {
        if (::pipe2(_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
        ::fcntl(_fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        close_reader();
        ::close(_fds[1]);
    }
    int writer() const { return _fds[1]; }
    // Marks the end as closed with -1, so that the destructor, which calls this again, does not
    // close a descriptor number that may be in use elsewhere by then.
    void close_reader() {
        if (_fds[0] >= 0) ::close(_fds[0]);
        _fds[0] = -1;
    }
    std::string drain() {
        std::string out;
        char buffer[4096];
        // Stops at the end of the data (0) and at an empty pipe (-1) alike.
        for (ssize_t n; (n = ::read(_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
        return out;
    }

  private:
    int _fds[2];
};

TEST(TeeStdout, PassesTextThroughUnchanged) {
    for (const std::string text : {"plain line\n", "  \u2705 Server bereit\n", "", "no newline"}) {
        Pipe pipe;
        TeeStdout tee(pipe.writer());
        tee.write(text);
        // Drained without a flush before it, so write has to pass the text on at once.
        EXPECT_EQ(pipe.drain(), text);
    }
}

TEST(TeeStdout, DropsWritesToAPipeWhoseReaderHasGone) {
    // Without this the write would end the process by a signal instead of failing with an error
    // that the tee can drop.
    std::signal(SIGPIPE, SIG_IGN);  // as install_stdout_tee does for the process
    Pipe pipe;
    pipe.close_reader();
    TeeStdout tee(pipe.writer());
    EXPECT_NO_THROW(tee.write("lost \u2705\n"));
    EXPECT_NO_THROW(tee.flush());
}

TEST(TeeStdout, WithoutStandardOutputWritesNothingAndHasNoFileno) {
    TeeStdout tee(std::nullopt);
    EXPECT_NO_THROW(tee.write("nowhere\n"));
    EXPECT_NO_THROW(tee.flush());
    EXPECT_EQ(tee.buffer().write("abc"), 3u);
    try {
        tee.fileno();
        FAIL() << "fileno without a stream must fail";
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("no fileno"), std::string::npos);
    }
}

TEST(TeeStdout, ReportsUtf8AndNoTerminalWhateverItWraps) {
    Pipe pipe;
    TeeStdout tee(pipe.writer());
    EXPECT_EQ(tee.encoding(), "utf-8");
    EXPECT_FALSE(tee.isatty());
    EXPECT_EQ(tee.fileno(), pipe.writer());
}

TEST(TeeBuffer, DecodesBytesAsUtf8WithReplacement) {
    struct Case {
        std::string bytes;
        std::string written;
    };
    const Case cases[] = {
        {"\xE2\x9C\x85", "\u2705"},
        {"\xFF", "\uFFFD"},
        {"ok\xE2\x9C", "ok\uFFFD"},  // a sequence cut at the end of the call
        {"", ""},
    };
    for (const Case& c : cases) {
        Pipe pipe;
        TeeStdout tee(pipe.writer());
        // The result counts the bytes taken in, not those written: the cut sequence takes 4 bytes
        // and puts out 5, as the replacement character has three.
        EXPECT_EQ(tee.buffer().write(c.bytes), c.bytes.size());
        EXPECT_EQ(pipe.drain(), c.written);
    }
}

TEST(StdoutTee, ConsoleLinesFollowWhateverStandardOutputIs) {
    core::tee::install_stdout_tee();
    ASSERT_NE(core::tee::installed_tee(), nullptr);
    EXPECT_EQ(core::tee::installed_tee()->fileno(), STDOUT_FILENO);

    Pipe pipe;
    // Empties the stream first, so that earlier output does not end up in the pipe.
    std::cout.flush();
    int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe.writer(), STDOUT_FILENO);
    core::tee::print_line("  Pre-Scan: 5 3D-Dateien");
    // Stays in the stream's buffer until the flush below, while print_line has already reached the
    // pipe. The first drain therefore shows the printed line alone.
    std::cout << "partial ";
    std::string before_flush = pipe.drain();
    std::cout << "line" << std::flush;
    std::string after_flush = pipe.drain();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);

    // Checked only after standard output is restored, since GoogleTest reports failures there.
    EXPECT_EQ(before_flush, "  Pre-Scan: 5 3D-Dateien\n");
    EXPECT_EQ(after_flush, "partial line");
}

TEST(StdoutTee, CopiesNonBlankLinesToTheSinkUntilItIsRemoved) {
    std::vector<std::string> copied;
    // The sink refers to the local vector, so it must be removed before the test ends.
    core::tee::copy_lines_to([&](std::string_view line) { copied.emplace_back(line); });
    Pipe pipe;
    int saved = ::dup(STDERR_FILENO);
    ::dup2(pipe.writer(), STDERR_FILENO);
    core::tee::write_stderr_line(R"(INFO:     127.0.0.1:5 - "GET /api/health HTTP/1.1" 200 OK)");
    // A line of nothing but blanks still goes to standard error but is not copied.
    core::tee::write_stderr_line(" \t");
    core::tee::copy_lines_to({});
    core::tee::write_stderr_line("after");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);

    EXPECT_EQ(pipe.drain(),
              "INFO:     127.0.0.1:5 - \"GET /api/health HTTP/1.1\" 200 OK\n \t\nafter\n");
    EXPECT_EQ(copied, std::vector<std::string>{
                          R"(INFO:     127.0.0.1:5 - "GET /api/health HTTP/1.1" 200 OK)"});
}

}  // namespace
