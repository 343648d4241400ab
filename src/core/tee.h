// Standard output that never fails its writer: a tee that passes text on to
// the process's standard output and drops what the stream cannot take, plus
// the line writers that the rest of the system uses for console and
// standard-error lines.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

namespace core::tee {

class TeeBuffer;

// Wraps a file descriptor (by number, so a later dup2 onto it redirects the
// tee too), or nothing when the process had no standard output.
class TeeStdout {
  public:
    explicit TeeStdout(std::optional<int> fd) : _orig(fd) {}

    // Writes the text; on a write error retries once with every non-ASCII
    // character replaced by "?", then drops the text silently.
    void write(std::string_view text);
    // Nothing waits in a buffer; throws std::system_error when the wrapped
    // descriptor has been closed. Nothing without a wrapped stream.
    void flush();
    // A byte view: bytes are decoded as UTF-8 (invalid sequences become
    // U+FFFD) and then written like text.
    TeeBuffer buffer();
    std::string_view encoding() const { return "utf-8"; }
    bool isatty() const { return false; }
    // The wrapped descriptor; throws std::system_error "no fileno" without one.
    int fileno() const;

  private:
    std::optional<int> _orig;
};

class TeeBuffer {
  public:
    explicit TeeBuffer(TeeStdout& ts) : _ts(ts) {}
    // Returns the number of bytes taken: always the length of data.
    std::size_t write(std::string_view data);
    void flush();

  private:
    TeeStdout& _ts;
};

// Puts a tee around standard output (fd 1) in place of std::cout's buffer,
// once per process; later calls do nothing. Ignores SIGPIPE, so a reader that
// went away makes writes vanish instead of ending the process.
void install_stdout_tee();

// The process's tee, or nullptr before install_stdout_tee.
TeeStdout* installed_tee();

// One line (a line end is added) on the console, i.e. standard output, which
// passes through the tee once it is installed; flushed at once.
void print_line(std::string_view text);

// One line (a line end is added) written directly to standard error in a
// single write, so that lines of several threads do not interleave.
void write_stderr_line(std::string_view text);

// Hands every non-blank line of print_line and write_stderr_line (without its
// line end) also to `sink`, from the writing thread: the API process copies
// them into its "api" log channel. An empty sink stops the copies.
void copy_lines_to(std::function<void(std::string_view)> sink);

}  // namespace core::tee
