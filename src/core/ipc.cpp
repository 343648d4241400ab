/*
 * Passes JSON messages, one per line, between a supervising process and the children it starts,
 * and writes the log records of both. In a child, ParentConnection reads commands from its input
 * and sends events on a private copy of standard output. In the supervisor, ChildProcess spawns
 * the program and gives every spawned process two threads: one turns its output into messages and,
 * when that output ends without a stop, reports the end and restarts it after a growing delay; the
 * other turns its standard error into log records. LineReader cuts the streams into lines on both
 * sides. A stop marks its flags before taking the handle's lock, so that a blocked sender lets go.
 */
#include "core/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <system_error>

#include "platform/paths.h"
#include "util/json_text.h"
#include "util/number_format.h"
#include "util/utf8.h"

// POSIX leaves the declaration of this variable to the program; child_environment copies from it.
extern char** environ;

namespace core::ipc {

namespace {

// As large as the default capacity of a Linux pipe, so one read can empty a full one. The buffer
// of this size lies on the reading thread's stack.
constexpr std::size_t kReadChunk = 64 * 1024;

// An owned file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left with -1, so its destructor closes nothing and the descriptor keeps a
    // single owner.
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a move onto itself would close the descriptor it should keep.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        // 0 is a valid descriptor, so only negative numbers mean "none". Setting -1 afterwards
        // makes a second reset harmless.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// The read end comes first, the write end second.
std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    // Close-on-exec is set as the pipe is made, not in a second call: a process started by another
    // thread in between would inherit the write end and hold back the end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    return {Fd(fds[0]), Fd(fds[1])};
}

// The ASCII characters that Python counts as white space. Bytes from 0x80 up are never blank,
// whether char is signed or not, so trimming cannot split a multi-byte character.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' ||
           (c >= '\x1c' && c <= '\x1f');
}

// Gives a view into the caller's text, which must outlive it.
std::string_view strip(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps the blanks at the front, so that indented lines on a child's standard error stay indented
// in the log.
std::string_view rstrip(std::string_view text) {
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

// The first `count` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. With count 2, "aéb"
        // is cut before the "b" and gives three bytes, because é takes two.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

// Writes all of `bytes` to a blocking descriptor.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            // EAGAIN ends here as well, hence the need for a blocking descriptor. Part of the
            // bytes may already have been written.
            return false;
        }
    }
    return true;
}

// Reads up to the end of file instead of asking for the size first, because files under /proc
// report a size of zero. Gives nothing when opening or reading fails.
std::optional<std::string> read_small_file(const char* path) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

// Only differences between two results mean anything; the steady clock does not jump when the
// system time is set.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- log machinery

struct LogSystem {
    // Held while the handlers run, so a handler must not log, nor add or remove a handler: it
    // would wait for itself.
    std::mutex mutex;
    // Ordered by id, so handlers run in the order in which they were added.
    std::map<int, LogHandler> handlers;
    // Starts at 1 because an id of 0 marks an empty LogHandlerRegistration.
    int next_id = 1;
};

// Built at its first use, so code that logs during static initialisation finds it ready.
LogSystem& log_system() {
    static LogSystem system;
    return system;
}

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "DEBUG";
        case LogLevel::info:
            return "INFO";
        case LogLevel::warning:
            return "WARNING";
        case LogLevel::error:
            return "ERROR";
        case LogLevel::critical:
            return "CRITICAL";
    }
    // Reached only by a value outside the enumeration.
    return "INFO";
}

// Cuts text longer than kMaxLogRecordBytes at a character boundary and says
// how much went.
void cut_record_text(std::string& text) {
    if (text.size() <= kMaxLogRecordBytes) return;
    std::size_t cut = kMaxLogRecordBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // text[cut] is the first byte to go, and the loop moves back until that byte starts a
    // character. With a limit of 10 and a three-byte character in bytes 9 to 11, cut ends at 9.
    const std::size_t dropped = text.size() - cut;
    text.resize(cut);
    // The note comes on top of the limit, so the result can be slightly longer than
    // kMaxLogRecordBytes.
    text += "... [" + std::to_string(dropped) + " bytes cut]";
}

void append_trace(std::string& out, const std::string& trace) {
    if (trace.empty()) return;
    out += trace;
    // The next record has to begin on a line of its own.
    if (out.back() != '\n') out += '\n';
}

// Appends records to a file that moves aside once it reaches its size limit.
class RotatingLogFile {
  public:
    RotatingLogFile(std::filesystem::path path, LogFileOptions options)
        : path_(std::move(path)), options_(options) {
        open();
    }

    // Takes no lock itself; it relies on log() calling the handlers under the mutex of the log
    // system.
    void write(const std::string& text) {
        // A limit of 0 turns rotation off, and an empty file accepts a record of any length, since
        // moving it aside would gain no room. With a limit of 100 and 90 bytes written, a record
        // of 10 still fits, while one of 11 rotates first.
        if (options_.max_bytes > 0 && size_ > 0 && size_ + text.size() > options_.max_bytes) {
            rotate();
        }
        // The size grows only after a complete write. Without an open file the record is dropped
        // here.
        if (fd_.get() >= 0 && write_all(fd_.get(), text)) size_ += text.size();
    }

  private:
    void open() {
        // With O_APPEND each write lands at the current end, even if something else has added to
        // the file.
        fd_ = Fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd_.get() < 0) {
            throw std::filesystem::filesystem_error(
                "cannot open log file", path_, std::error_code(errno, std::generic_category()));
        }
        struct stat info {};
        // Continues from the size of an existing file, so the limit also counts what earlier runs
        // wrote.
        size_ = ::fstat(fd_.get(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
    }

    std::filesystem::path numbered(int n) const {
        return std::filesystem::path(path_.string() + "." + std::to_string(n));
    }

    void rotate() {
        fd_.reset();
        std::error_code ignored;
        if (options_.backups > 0) {
            std::filesystem::remove(numbered(options_.backups), ignored);
            // Goes from the highest number down, so that each target has just been vacated. With
            // three backups .3 is removed, .2 becomes .3, .1 becomes .2, and the live file becomes
            // .1; the other way round each rename would overwrite the next backup.
            for (int n = options_.backups - 1; n >= 1; --n) {
                // Errors are ignored because gaps are normal until enough backups have piled up.
                std::filesystem::rename(numbered(n), numbered(n + 1), ignored);
            }
            std::filesystem::rename(path_, numbered(1), ignored);
        } else {
            std::filesystem::remove(path_, ignored);
        }
        try {
            // A throw from here would reach whatever code happened to log. After a failure fd_
            // holds -1 and the size is 0, so later writes neither rotate nor write.
            open();
        } catch (const std::filesystem::filesystem_error&) {
            size_ = 0;  // the log goes on on standard error alone
        }
    }

    std::filesystem::path path_;
    LogFileOptions options_;
    Fd fd_;
    std::uintmax_t size_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// Line format

std::string encode_line(const Json& message) {
    std::string line = util::json_dumps_utf8(message);
    // The line feed is the only mark between messages. JSON escapes line feeds inside strings, so
    // a message text cannot break the framing.
    line += '\n';
    return line;
}

// Reports bad input through the kind instead of throwing: malformed UTF-8 is replaced before
// parsing, and a parse failure comes back as a discarded value.
ParsedLine parse_line(std::string_view bytes) {
    ParsedLine parsed;
    std::string decoded = util::decode_utf8_replace(bytes);
    parsed.text = std::string(strip(decoded));
    if (parsed.text.empty()) return parsed;
    parsed.value = util::json_parse_bounded(parsed.text);
    parsed.kind = parsed.value.is_discarded() ? ParsedLine::Kind::invalid : ParsedLine::Kind::ok;
    return parsed;
}

// A wake_fd of -1 means there is nothing but fd to wait for. The source is used only to name the
// stream in warnings.
LineReader::LineReader(int fd, int wake_fd, std::string source, std::size_t max_line_bytes)
    : fd_(fd), wake_fd_(wake_fd), source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

// Hands out lines from buffer_ beginning at start_ and reads more only when no complete line is
// left. scan_from remembers how far the search went, so a long line that arrives in pieces is not
// searched from its beginning again.
std::optional<std::string> LineReader::next() {
    std::size_t scan_from = start_;
    for (;;) {
        std::size_t end = buffer_.find('\n', scan_from);
        // Once the input has ended, a last line without a line feed counts as a line too.
        if (end == std::string::npos && ended_ && start_ < buffer_.size()) end = buffer_.size();
        if (end != std::string::npos) {
            const std::size_t begin = start_;
            // For such a last line end + 1 would lie behind the buffer: with "ab" left, end is 2
            // and start_ must become 2, not 3.
            start_ = std::min(end + 1, buffer_.size());
            scan_from = start_;
            if (skipping_) {
                skipping_ = false;  // the line feed of the skipped line
                continue;
            }
            // Catches an overlong line whose line feed arrived before the check on the unfinished
            // buffer below could see it.
            if (end - begin > max_line_bytes_) {
                warn_overlong();
                continue;
            }
            // The line feed is left out; a carriage return before it stays in.
            return buffer_.substr(begin, end - begin);
        }
        if (ended_) return std::nullopt;
        // Drops the lines already handed out once per read rather than once per line, which saves
        // moving the rest of the buffer for every short line.
        buffer_.erase(0, start_);
        start_ = 0;
        // No line feed yet and already too long: warn once, then discard until the line feed turns
        // up.
        if (buffer_.size() > max_line_bytes_ && !skipping_) {
            warn_overlong();
            skipping_ = true;
        }
        // The swap gives the memory back, which clear() need not do. While a line is skipped the
        // buffer holds at most one chunk.
        if (skipping_) std::string().swap(buffer_);
        scan_from = buffer_.size();
        // The loop goes round once more after the end, to hand out what is still in the buffer.
        if (!fill()) ended_ = true;
    }
}

void LineReader::warn_overlong() const {
    log(LogLevel::warning, "ipc",
        format_text("[%s] line longer than %zu bytes skipped", source_.c_str(), max_line_bytes_));
}

// Adds one chunk to the buffer. False stands for the end of the input, a read error or a wake-up;
// next() treats all three as the end.
bool LineReader::fill() {
    if (wake_fd_ >= 0) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds, 2, -1);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR) return false;
        }
        // Waiting input goes before the wake-up. A hang-up of the writer also shows in the first
        // entry, and the read below then meets the end of file.
        if (fds[1].revents != 0 && fds[0].revents == 0) return false;
    }
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        // Only an interrupted read is tried again.
        if (n == 0 || errno != EINTR) return false;
    }
}

// ---------------------------------------------------------------------------
// Log

void log(LogLevel level, std::string_view logger, std::string message, std::string trace) {
    // Depends on the LogLevel values rising with severity, as does the test for warnings below.
    if (level < LogLevel::info) return;
    cut_record_text(message);
    cut_record_text(trace);
    LogRecord record{std::chrono::system_clock::now(), level, std::string(logger),
                     std::move(message), std::move(trace)};
    LogSystem& system = log_system();
    // Stays locked during the handler calls, which keeps records whole and in the same order for
    // every handler.
    std::lock_guard guard(system.mutex);
    if (system.handlers.empty()) {
        // Until a handler is installed, warnings and worse still reach standard error, so a
        // failure early in the start-up is not lost.
        if (level >= LogLevel::warning) {
            std::string text = format_stderr_record(record);
            write_all(STDERR_FILENO, text);
        }
        return;
    }
    for (auto& [id, handler] : system.handlers) handler(record);
}

// Formats twice: the first pass only measures, the second writes into a string of that size. A
// format error yields an empty string.
std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list can be walked only once, so the measuring pass gets a copy.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // The extra byte is the terminating zero, which falls on the string's own terminator.
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

// Only for use inside a catch block: rethrowing with no exception in flight ends the process.
std::string current_exception_trace() {
    try {
        throw;
    } catch (const std::exception& error) {
        return std::string("Error: ") + error.what();
    } catch (...) {
        return "Error: unknown failure";
    }
}

// An id of 0 in the source keeps its destructor from removing the handler.
LogHandlerRegistration::LogHandlerRegistration(LogHandlerRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

LogHandlerRegistration& LogHandlerRegistration::operator=(LogHandlerRegistration&& other) noexcept {
    if (this != &other) {
        // Takes over the present registration and removes its handler at the end of this block.
        LogHandlerRegistration old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

LogHandlerRegistration::~LogHandlerRegistration() {
    if (id_ == 0) return;
    LogSystem& system = log_system();
    std::lock_guard guard(system.mutex);
    // Since log() holds the same mutex while it calls handlers, the handler is neither running nor
    // called again once this returns. For the same reason a handler must not destroy its own
    // registration.
    system.handlers.erase(id_);
}

// The handler stays only as long as the returned object lives; ignoring the result removes it at
// once.
LogHandlerRegistration add_log_handler(LogHandler handler) {
    LogSystem& system = log_system();
    std::lock_guard guard(system.mutex);
    int id = system.next_id++;
    system.handlers.emplace(id, std::move(handler));
    return LogHandlerRegistration(id);
}

std::string format_file_record(const LogRecord& record) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm local{};
    // localtime would share one static buffer between threads.
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string text = std::string(stamp) + " [" + record.logger + "] " + level_name(record.level) +
                       ": " + record.message + "\n";
    append_trace(text, record.trace);
    return text;
}

// Leaves out time and level. A supervisor reads a child's standard error line by line in
// drain_stderr and logs it with a time of its own.
std::string format_stderr_record(const LogRecord& record) {
    std::string text = "[" + record.logger + "] " + record.message + "\n";
    append_trace(text, record.trace);
    return text;
}

void setup_process_logging(const std::filesystem::path& log_file, LogFileOptions options) {
    // A bare file name has no parent, and creating an empty path would fail.
    if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path());
    // Opened before any handler is added, so a failure throws and leaves the log as it was. Shared
    // ownership lets the handler be copied although the descriptor inside cannot be.
    auto file = std::make_shared<RotatingLogFile>(log_file, options);
    LogSystem& system = log_system();
    std::lock_guard guard(system.mutex);
    // Installed for the life of the process: the file first, then standard error.
    system.handlers.emplace(system.next_id++, [file](const LogRecord& record) {
        file->write(format_file_record(record));
    });
    system.handlers.emplace(system.next_id++, [](const LogRecord& record) {
        write_all(STDERR_FILENO, format_stderr_record(record));
    });
}

void setup_child_logging(std::string_view name, const std::optional<std::filesystem::path>& log_dir,
                         LogFileOptions options) {
    // Without a log_dir the file goes to the data folder below the program's own, as the name plus
    // ".log".
    std::filesystem::path folder = log_dir ? *log_dir : platform::program_dir() / "data";
    setup_process_logging(folder / (std::string(name) + ".log"), options);
}

void name_this_thread(std::string_view name) {
    // Linux takes at most 15 bytes plus the terminating zero and refuses longer names outright.
    // "ipc-reader-" uses 11 of them, which leaves four for the child's name.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

// ---------------------------------------------------------------------------
// Child endpoint

bool is_ipc_child() {
    // child_environment sets this for the processes a ChildProcess starts.
    const char* value = std::getenv("BRIMLOW_IPC_CHILD");
    return value != nullptr && std::string_view(value) == "1";
}

// Keeps the real standard output for messages alone and points descriptor 1 at standard error, so
// stray prints from the program or a library cannot land between the JSON lines. SIGPIPE is
// ignored so that a vanished parent shows up as a failed write instead of killing the process.
ParentConnection::ParentConnection(CommandHandler on_command) : on_command_(std::move(on_command)) {
    ::signal(SIGPIPE, SIG_IGN);
    // Text buffered so far belongs to the old target and has to leave before descriptor 1 changes.
    std::cout.flush();
    std::fflush(stdout);
    // Numbers from 3 up keep clear of the standard streams. Close-on-exec stops programs started
    // by this one from holding the pipe open after it has ended.
    real_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (real_stdout_ < 0) throw std::system_error(errno, std::generic_category(), "dup stdout");
    owns_stdout_ = true;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

// Uses the descriptors as given: no redirection, and SIGPIPE is left as it is.
ParentConnection::ParentConnection(CommandHandler on_command, int input_fd, int output_fd)
    : on_command_(std::move(on_command)), input_fd_(input_fd), real_stdout_(output_fd) {}

ParentConnection::~ParentConnection() {
    // Comes first because it restores descriptor 1 from real_stdout_, which must still be open
    // then.
    close();
    if (owns_stdout_ && real_stdout_ >= 0) ::close(real_stdout_);
}

bool ParentConnection::send_line(const std::string& line) {
    // Several threads may send, the metrics reporter among them; the lock keeps their lines from
    // mixing.
    std::lock_guard guard(stdout_lock_);
    if (write_all(real_stdout_, line)) return true;
    // A failed write means the parent is gone, so listen() also ends at its next line.
    running_ = false;
    return false;
}

bool ParentConnection::send(const Json& message) { return send_line(encode_line(message)); }

namespace {

// Fixed members first, then the extra ones; an extra member with a fixed
// member's name replaces its value in place.
Json with_extra(Json message, const Json& extra) {
    // Anything but an object, such as null, adds nothing.
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) message[key] = value;
    }
    return message;
}

}  // namespace

bool ParentConnection::send_ready(const Json& extra) {
    return send(with_extra(Json{{"evt", "ready"}, {"pid", ::getpid()}}, extra));
}

bool ParentConnection::send_progress(const Json& fields) {
    return send(with_extra(Json{{"evt", "progress"}}, fields));
}

bool ParentConnection::send_status(std::string_view state, const Json& extra) {
    return send(with_extra(Json{{"evt", "status"}, {"state", state}}, extra));
}

bool ParentConnection::send_error(std::string_view msg_text, bool fatal) {
    return send(Json{{"evt", "error"}, {"msg", msg_text}, {"fatal", fatal}});
}

bool ParentConnection::send_log(std::string_view channel, std::string_view msg_text,
                                std::string_view level) {
    return send(Json{{"evt", "log"}, {"channel", channel}, {"level", level}, {"msg", msg_text}});
}

// Runs on the calling thread until the input ends, a shutdown command arrives or the connection is
// closed.
ParentConnection::ListenEnd ParentConnection::listen() {
    // There is no wake descriptor, so a close() from another thread is noticed only when the next
    // line or the end of input arrives.
    LineReader reader(input_fd_, -1, "supervisor");
    for (;;) {
        std::optional<std::string> line = reader.next();
        if (!line) {
            input_ended_ = true;
            running_ = false;
            return ListenEnd::input_ended;
        }
        if (!running_) return ListenEnd::closed;
        ParsedLine parsed = parse_line(*line);
        // Lines that are not JSON objects are passed over without a log record.
        if (parsed.kind != ParsedLine::Kind::ok || !parsed.value.is_object()) continue;
        const Json& message = parsed.value;
        auto cmd = message.find("cmd");
        bool shutdown = cmd != message.end() && cmd->is_string() && *cmd == "shutdown";
        // Cleared before the callback, which still receives the shutdown message but already runs
        // with the connection marked as ending.
        if (shutdown) running_ = false;
        if (on_command_) {
            try {
                on_command_(message);
            } catch (...) {
                // An exception from the handler costs only this one command; listening goes on.
                log(LogLevel::error, "ipc", "on_command callback error", current_exception_trace());
            }
        }
        if (shutdown) return ListenEnd::shutdown;
    }
}

// May run more than once, as the destructor calls it again. real_stdout_ itself stays open until
// the destructor.
void ParentConnection::close() {
    std::lock_guard guard(close_lock_);
    running_ = false;
    if (owns_stdout_ && real_stdout_ >= 0) {
        // What is buffered now was meant for standard error and must go there before descriptor 1
        // is the message stream again.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(real_stdout_, STDOUT_FILENO);
    }
}

// ---------------------------------------------------------------------------
// Process figures

std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_text) {
    // The process name stands in parentheses and may itself hold blanks and parentheses, as in "7
    // (a) b) S 1"; only the last one ends it for certain.
    std::size_t paren = stat_text.rfind(')');
    if (paren == std::string_view::npos) return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::string_view rest = stat_text.substr(paren + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // fields[0] is field 3, so fields 14 and 15 are at index 11 and 12, and nothing after the
    // thirteenth is needed.
    while (i < rest.size() && fields.size() < 13) {
        while (i < rest.size() && is_blank(rest[i])) ++i;
        std::size_t start = i;
        while (i < rest.size() && !is_blank(rest[i])) ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    if (fields.size() < 13) return std::nullopt;
    std::uint64_t total = 0;
    for (std::string_view field : {fields[11], fields[12]}) {
        // Nineteen digits fit: 9999999999999999999 is below 2^64 - 1, which is
        // 18446744073709551615, so building the value cannot overflow.
        if (field.empty() || field.size() > 19) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        total += value;
    }
    return total;
}

// The resident size is the second field: "100 25 8" gives 25.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm_text) {
    std::size_t i = 0;
    // Each call moves i past one more field; at the end of the text it returns an empty view,
    // which is rejected below.
    auto next_field = [&]() -> std::string_view {
        while (i < statm_text.size() && is_blank(statm_text[i])) ++i;
        std::size_t start = i;
        while (i < statm_text.size() && !is_blank(statm_text[i])) ++i;
        return statm_text.substr(start, i - start);
    };
    next_field();
    std::string_view resident = next_field();
    if (resident.empty() || resident.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : resident) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Compares with the figures of the previous call, so the first call gives 0. From 100 to 150 ticks
// within 2 seconds at 100 ticks per second is 50 / 100 / 2 * 100 = 25 percent. Several busy
// threads can exceed 100.
double CpuMeter::update(std::uint64_t total_ticks, double now_seconds, double ticks_per_second) {
    double pct = 0.0;
    if (prev_) {
        double dt = now_seconds - prev_->second;
        if (dt > 0 && ticks_per_second > 0) {
            // Subtracted as doubles, because an unsigned difference would wrap to a huge number if
            // the total were ever lower.
            double ticks = static_cast<double>(total_ticks) - static_cast<double>(prev_->first);
            pct = ticks / ticks_per_second / dt * 100.0;
        }
    }
    prev_ = std::make_pair(total_ticks, now_seconds);
    return pct;
}

// The meter is shared by the whole process, so the processor figure covers the time since the last
// call from whichever thread. A figure that cannot be read keeps its initial value.
ProcessFigures get_process_metrics() {
    static std::mutex meter_mutex;
    static CpuMeter meter;
    ProcessFigures figures;
    if (auto statm = read_small_file("/proc/self/statm")) {
        if (auto pages = parse_statm_resident_pages(*statm)) {
            double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
            // 25600 pages of 4096 bytes are 104857600 bytes, which gives 100.
            figures.ram_mb = static_cast<double>(*pages) * page_size / 1048576.0;
        }
    }
    if (auto stat = read_small_file("/proc/self/stat")) {
        if (auto ticks = parse_stat_cpu_ticks(*stat)) {
            double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
            std::lock_guard guard(meter_mutex);
            figures.cpu_pct = meter.update(*ticks, monotonic_seconds(), hz);
        }
    }
    figures.ram_mb = util::python_round(figures.ram_mb, 1);
    figures.cpu_pct = util::python_round(figures.cpu_pct, 1);
    return figures;
}

Json metrics_event(const ProcessFigures& figures) {
    return Json{{"evt", "metrics"}, {"ram_mb", figures.ram_mb}, {"cpu_pct", figures.cpu_pct}};
}

// The thread starts while the members are being initialised, so the mutex, the condition and the
// flag it uses have to be declared before thread_. The connection must outlive this object.
MetricsReporter::MetricsReporter(ParentConnection& connection, double interval_seconds)
    : thread_([this, &connection, interval_seconds] { loop(connection, interval_seconds); }) {}

MetricsReporter::~MetricsReporter() {
    {
        // Setting the flag under the mutex keeps it from changing between the waiting thread's
        // test and its sleep, where the notification would be lost.
        std::lock_guard guard(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void MetricsReporter::loop(ParentConnection& connection, double interval_seconds) {
    name_this_thread("metrics-reporter");
    if (interval_seconds < 0) {
        log(LogLevel::error, "ipc", "metrics reporter stopped",
            "Error: negative interval " + std::to_string(interval_seconds));
        return;
    }
    // True when the full time has passed, false when the reporter is ending.
    auto pause = [this](double seconds) {
        std::unique_lock guard(mutex_);
        return !wake_.wait_for(guard, std::chrono::duration<double>(seconds),
                               [this] { return ending_; });
    };
    get_process_metrics();  // sets the processor baseline
    // Gives the first reported processor figure a second of activity to measure.
    if (!pause(1.0)) return;
    while (connection.connected()) {
        connection.send(metrics_event(get_process_metrics()));
        if (!pause(interval_seconds)) return;
    }
}

std::unique_ptr<MetricsReporter> start_metrics_thread(ParentConnection& connection,
                                                      double interval_seconds) {
    return std::make_unique<MetricsReporter>(connection, interval_seconds);
}

// ---------------------------------------------------------------------------
// Supervisor-side child handle

namespace {

// One spawned process of a handle, with the parent's ends of its pipes.
struct Process {
    pid_t pid = -1;
    // The value State::generation had at this spawn; restart_with_backoff compares the two.
    std::uint64_t generation = 0;
    Fd input;   // the child's standard input (non-blocking)
    Fd output;  // the child's standard output
    Fd errors;  // the child's standard error
    // Belongs to this one process and stays set, whereas the flag of the handle is cleared by the
    // next start.
    std::atomic<bool> stop_requested{false};

    std::mutex status_mutex;
    std::optional<int> status;

    // The exit status, reaping the child once it has ended.
    std::optional<int> poll() {
        // The lock makes one thread reap the child and the others read the stored result. A second
        // waitpid after reaping could meet a pid that has been given out again.
        std::lock_guard guard(status_mutex);
        if (!status) {
            int raw = 0;
            if (::waitpid(pid, &raw, WNOHANG) == pid) {
                // An exit code is stored as it is, a death by signal as a negative number: exit(3)
                // gives 3, SIGKILL gives -9.
                status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
            }
        }
        return status;
    }

    // Looks at the child at least once, so a timeout of zero still recognises one that has ended.
    bool wait_for(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (poll()) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // SIGKILL to the child's own process group (it leads one from its
    // spawn), or to the child alone when the group is gone.
    void kill_tree() {
        // Keeps poll() from reaping the child between the test of status and the signal, after
        // which the pid could belong to another process.
        std::lock_guard guard(status_mutex);
        // A negative pid addresses the whole group. This is tried even after the child itself was
        // reaped, to reach processes it left behind; the comparison spares the caller's own group.
        bool group_killed = pid != ::getpgrp() && ::kill(-pid, SIGKILL) == 0;
        if (!group_killed && !status) ::kill(pid, SIGKILL);
    }

    // Writes one line to the child's input. Gives up when the pipe stays
    // full after a stop was requested.
    bool write_line(std::string_view line) {
        while (!line.empty()) {
            ssize_t n = ::write(input.get(), line.data(), line.size());
            if (n > 0) {
                line.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                // The line may be half written by now. The 100 ms limit on the wait below makes
                // sure this flag is looked at again even if the pipe never drains.
                if (stop_requested) return false;
                pollfd out{input.get(), POLLOUT, 0};
                ::poll(&out, 1, 100);
                continue;
            }
            return false;
        }
        return true;
    }
};

// A write to a child that has gone must fail with EPIPE instead of ending the supervisor. The
// setting holds for the whole process; spawn_process gives children the default back.
void ignore_sigpipe_once() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::vector<std::string> child_environment(const EnvVars& extra) {
    EnvVars wanted = extra;
    wanted.emplace_back("BRIMLOW_IPC_CHILD", "1");
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view key = text.substr(0, text.find('='));
        // An inherited variable that is set anew is left out, so the child does not find both the
        // old and the new value.
        bool replaced = std::any_of(wanted.begin(), wanted.end(),
                                    [&](const auto& item) { return item.first == key; });
        if (!replaced) env.emplace_back(text);
    }
    for (const auto& [key, value] : wanted) env.push_back(key + "=" + value);
    return env;
}

// The pointers lead into the given strings, which must neither change nor go away while the array
// is in use. The null at the end is what exec expects.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Starts the program with three pipes, in a process group of its own, with
// default signal handling and an empty signal mask.
std::shared_ptr<Process> spawn_process(std::vector<std::string> args, const EnvVars& extra_env) {
    if (args.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
    // in_read, out_write and err_write are the child's ends and close here on return. If the
    // supervisor kept a write end open, its readers would never see the output end.
    auto [in_read, in_write] = make_pipe();
    auto [out_read, out_write] = make_pipe();
    auto [err_read, err_write] = make_pipe();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry close-on-exec, so just these three survive into the
    // program.
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
    // Also closes descriptors that other code opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across an exec, so without this the child would inherit the
    // supervisor's ignored SIGPIPE.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) {
        sigaddset(&defaults, signal_number);
    }
    posix_spawnattr_setsigmask(&attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // 0 makes the child's pid its group id, which kill_tree relies on. It also keeps a Ctrl-C in
    // the supervisor's terminal from reaching the child directly.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> env = child_environment(extra_env);
    std::vector<char*> argv = c_strings(args);
    std::vector<char*> envp = c_strings(env);
    pid_t pid = -1;
    // Returns the error number instead of setting errno, and searches PATH when the name has no
    // slash. args and env must stay alive up to here because argv and envp point into them.
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::system_error(error, std::generic_category(), "cannot start " + args[0]);

    auto process = std::make_shared<Process>();
    process->pid = pid;
    process->input = std::move(in_write);
    process->output = std::move(out_read);
    process->errors = std::move(err_read);
    ::fcntl(process->input.get(), F_SETFL, ::fcntl(process->input.get(), F_GETFL) | O_NONBLOCK);
    return process;
}

void log_ipc(LogLevel level, std::string message, std::string trace = {}) {
    log(level, "ipc", std::move(message), std::move(trace));
}

}  // namespace

// Held jointly by the handle and its worker threads, so it lasts until the last of them is done.
struct ChildProcess::State : std::enable_shared_from_this<ChildProcess::State> {
    std::vector<std::string> exe_args;
    std::string name;
    MessageHandler on_message;
    CrashHandler on_crash;
    std::atomic<bool> auto_restart;
    // The longest restart delay, counted like backoff in units of second.
    int max_backoff;
    // The length of one "second" in the restart delays and stop timeouts; a smaller value shortens
    // them all alike.
    std::chrono::milliseconds second;

    // The delay before the next restart; it doubles with each attempt until max_backoff.
    std::atomic<int> backoff{1};
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> destroying{false};
    // Raised by every spawn and every stop: a restart waiting in its delay
    // starts a process only when nothing happened to the handle meanwhile.
    std::atomic<std::uint64_t> generation{0};

    std::mutex lock;  // spawning, sending, stopping
    // Separate from lock, so that a stop or a query can get at the process while a sender holds
    // lock on a full pipe.
    mutable std::mutex current_mutex;
    std::shared_ptr<Process> current;
    // Extra variables for the next spawn alone.
    EnvVars next_env;

    std::mutex wait_mutex;
    std::condition_variable wait_cv;
    Fd wake_read;  // written once when the handle goes away: every reader ends
    Fd wake_write;

    struct Worker {
        std::thread thread;
        // Set as the thread's last step; launch() joins only threads that have set it.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::vector<Worker> workers;

    std::shared_ptr<Process> current_process() const {
        std::lock_guard guard(current_mutex);
        return current;
    }

    // The flags change without wait_mutex. Taking it once means that a thread which tested them
    // before the change is asleep by now and receives the notification.
    void wake_waits() {
        { std::lock_guard guard(wait_mutex); }
        wait_cv.notify_all();
    }

    void launch(std::function<void()> body) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::lock_guard guard(workers_mutex);
        // Clears away finished threads, so the list does not grow with every restart. A reader
        // that gets here through a restart has not set its own flag yet and so is not asked to
        // join itself.
        std::erase_if(workers, [](Worker& worker) {
            if (!*worker.done) return false;
            worker.thread.join();
            return true;
        });
        workers.push_back({std::thread([body = std::move(body), done] {
                               body();
                               *done = true;
                           }),
                           done});
    }

    // With `lock` held.
    void spawn() {
        // If this throws, current and next_env are unchanged, and a repeated attempt still gets
        // the extra variables.
        auto process = spawn_process(exe_args, next_env);
        next_env.clear();
        process->generation = ++generation;
        {
            std::lock_guard guard(current_mutex);
            current = process;
        }
        log_ipc(LogLevel::info, format_text("[%s] spawned pid=%d", name.c_str(), process->pid));
        // The threads hold the state themselves, because the handle may be destroyed while they
        // run.
        auto self = shared_from_this();
        launch([self, process] { self->read_loop(process); });
        launch([self, process] { self->drain_stderr(process); });
    }

    // Follows one process from its first line to its end, and a restart also happens on this
    // thread. The reader of the new process is a fresh thread, so this one ends after the spawn.
    void read_loop(const std::shared_ptr<Process>& process) {
        name_this_thread("ipc-reader-" + name);
        LineReader reader(process->output.get(), wake_read.get(), name);
        while (std::optional<std::string> line = reader.next()) {
            // Messages that arrive after a stop are not delivered any more.
            if (process->stop_requested) return;
            handle_line(*line);
        }
        if (process->stop_requested || destroying) return;
        std::optional<int> status = await_exit(*process);
        // Asked again because waiting for the exit can take several seconds, in which a stop may
        // have come.
        if (process->stop_requested || destroying) return;
        // "None" appears when the process could not be reaped even after the kill.
        std::string code = status ? std::to_string(*status) : "None";
        log_ipc(LogLevel::warning, format_text("[%s] exited code=%s", name.c_str(), code.c_str()));
        if (on_crash) {
            try {
                on_crash(name, status);
            } catch (...) {
                log_ipc(LogLevel::error, format_text("[%s] on_crash callback error", name.c_str()),
                        current_exception_trace());
            }
        }
        // Tested after the callback, which may have switched restarts off. Handing over this
        // process's generation cancels the restart if the callback has already started another.
        if (auto_restart && !stop_requested) restart_with_backoff(process->generation);
    }

    void handle_line(const std::string& line) {
        ParsedLine parsed = parse_line(line);
        if (parsed.kind == ParsedLine::Kind::empty) return;
        if (parsed.kind == ParsedLine::Kind::invalid) {
            // Quotes at most 200 characters of the bad line, cut between characters.
            log_ipc(LogLevel::warning, format_text("[%s] invalid JSON: %s", name.c_str(),
                                                   utf8_prefix(parsed.text, 200).c_str()));
            return;
        }
        if (!on_message) return;
        try {
            // Passes on any valid JSON value, not just objects, so the handler has to check the
            // type.
            on_message(name, parsed.value);
        } catch (...) {
            log_ipc(LogLevel::error, format_text("[%s] on_message callback error", name.c_str()),
                    current_exception_trace());
        }
    }

    // A child whose output ended is given a moment to exit; one that still
    // lives is killed with its group, so that a restart never leaves two.
    std::optional<int> await_exit(Process& process) {
        if (process.wait_for(second)) return process.poll();
        process.kill_tree();
        // SIGKILL takes effect with a delay; if the process is still not reaped after this wait,
        // the result is empty.
        process.wait_for(3 * second);
        return process.poll();
    }

    void restart_with_backoff(std::uint64_t ended_generation) {
        // True as long as no stop, start or destruction has touched the handle since the process
        // ended.
        auto unchanged = [&] {
            return !destroying && !stop_requested && generation == ended_generation;
        };
        for (;;) {
            int delay = backoff;
            log_ipc(LogLevel::info, format_text("[%s] restarting in %ds...", name.c_str(), delay));
            {
                std::unique_lock guard(wait_mutex);
                // Wakes early as soon as one of those happens.
                wait_cv.wait_for(guard, delay * second, [&] { return !unchanged(); });
            }
            // Raised before the attempt, so a child that keeps ending waits longer each time: with
            // a max_backoff of 8 the delays are 1, 2, 4, 8, 8.
            backoff = std::min(backoff * 2, max_backoff);
            std::lock_guard guard(lock);
            // Checked once more under lock, since a stop or start may have come between the end of
            // the wait and this point.
            if (!unchanged()) return;
            try {
                spawn();
                return;
            } catch (...) {
                // Never give up: the next attempt follows after a longer delay.
                log_ipc(LogLevel::error, format_text("[%s] restart failed", name.c_str()),
                        current_exception_trace());
            }
        }
    }

    // Unlike read_loop this does not look at stop_requested, so what a child prints while shutting
    // down still reaches the log.
    void drain_stderr(const std::shared_ptr<Process>& process) {
        name_this_thread("ipc-stderr-" + name);
        LineReader reader(process->errors.get(), wake_read.get(), name + ":stderr");
        while (std::optional<std::string> line = reader.next()) {
            // Copied into a string of its own because rstrip returns only a view.
            std::string text(rstrip(util::decode_utf8_replace(*line)));
            if (!text.empty()) {
                log_ipc(LogLevel::info, format_text("[%s:stderr] %s", name.c_str(), text.c_str()));
            }
        }
    }

    void stop(int timeout_seconds) {
        stop_requested = true;
        // Remains off after the stop; restart() puts the earlier setting back, start() does not.
        auto_restart = false;
        // Cancels a restart that is waiting in its delay, even if a start clears stop_requested
        // before that thread looks.
        ++generation;
        wake_waits();
        // Done before taking lock: a sender stuck on a full pipe holds it and gives up only when
        // it sees this flag.
        if (auto process = current_process()) process->stop_requested = true;
        std::lock_guard guard(lock);
        // Fetched again, because a spawn may have replaced the process before lock was free.
        std::shared_ptr<Process> process = current_process();
        if (!process) return;
        process->stop_requested = true;
        // The result does not matter: if the pipe is full or broken, the wait below decides. A
        // process that has already ended passes that wait at once.
        process->write_line(encode_line(Json{{"cmd", "shutdown"}}));
        if (process->wait_for(timeout_seconds * second)) {
            log_ipc(LogLevel::info, format_text("[%s] stopped gracefully", name.c_str()));
            return;
        }
        log_ipc(LogLevel::warning,
                format_text("[%s] kill after %ds timeout", name.c_str(), timeout_seconds));
        process->kill_tree();
        process->wait_for(3 * second);
    }
};

// Only prepares the state and the wake pipe; no process exists until start() or restart().
ChildProcess::ChildProcess(std::vector<std::string> exe_args, std::string name,
                           MessageHandler on_message, CrashHandler on_crash,
                           ChildProcessOptions options)
    : state_(std::make_shared<State>()) {
    ignore_sigpipe_once();
    state_->exe_args = std::move(exe_args);
    state_->name = std::move(name);
    state_->on_message = std::move(on_message);
    state_->on_crash = std::move(on_crash);
    state_->auto_restart = options.restart;
    state_->max_backoff = options.max_backoff;
    state_->second = options.second;
    auto [wake_read, wake_write] = make_pipe();
    state_->wake_read = std::move(wake_read);
    state_->wake_write = std::move(wake_write);
}

ChildProcess::~ChildProcess() {
    State& state = *state_;
    // A living child gets the ordinary shutdown first. The flags below also end a restart that is
    // waiting while no child lives.
    if (is_alive()) state.stop(5);
    state.stop_requested = true;
    state.destroying = true;
    ++state.generation;
    state.wake_waits();
    // The readers poll this byte but do not read it, so it stays visible and one write wakes them
    // all.
    write_all(state.wake_write.get(), "x");
    std::vector<State::Worker> workers;
    {
        std::lock_guard guard(state.workers_mutex);
        // Taken out of the list so that joining happens without workers_mutex, which a worker in
        // the middle of a spawn may still need.
        workers.swap(state.workers);
    }
    for (auto& worker : workers) {
        if (worker.thread.get_id() == std::this_thread::get_id()) {
            worker.thread.detach();  // destroyed from its own callback; the state outlives it
        } else {
            worker.thread.join();
        }
    }
}

void ChildProcess::start() {
    std::lock_guard guard(state_->lock);
    std::shared_ptr<Process> process = state_->current_process();
    // Starting a handle whose process still runs changes nothing.
    if (process && !process->poll()) return;
    state_->stop_requested = false;
    state_->spawn();
}

// Meant to be called once a child has proved itself, as nothing but this and restart() brings the
// delay back to 1.
void ChildProcess::reset_backoff() { state_->backoff = 1; }

bool ChildProcess::send(const Json& message) { return send_line(encode_line(message)); }

// Sends the text as it is, so it must bring its own line feed. While the child does not read and
// the pipe is full, the call blocks until there is room or a stop is requested.
bool ChildProcess::send_line(std::string_view line) {
    State& state = *state_;
    std::lock_guard guard(state.lock);
    std::shared_ptr<Process> process = state.current_process();
    if (!process || process->poll()) {
        log_ipc(LogLevel::warning,
                format_text("[%s] send failed: process not running", state.name.c_str()));
        return false;
    }
    if (!process->write_line(line)) {
        log_ipc(LogLevel::warning,
                format_text("[%s] send failed: broken pipe", state.name.c_str()));
        return false;
    }
    return true;
}

void ChildProcess::stop(int timeout_seconds) { state_->stop(timeout_seconds); }

void ChildProcess::restart(const EnvVars& extra_env) {
    // Saved because stop() switches it off.
    bool was_auto = state_->auto_restart;
    state_->stop(5);
    state_->auto_restart = was_auto;
    state_->stop_requested = false;
    state_->backoff = 1;
    std::lock_guard guard(state_->lock);
    // Set under lock directly before the spawn that uses it up; a later restart after a crash runs
    // without these variables.
    state_->next_env = extra_env;
    state_->spawn();
}

bool ChildProcess::is_alive() const {
    std::shared_ptr<Process> process = state_->current_process();
    // Asking also reaps a child that has ended.
    return process && !process->poll();
}

// Still gives the last pid after the process has ended; it is empty only before the first spawn.
std::optional<int> ChildProcess::pid() const {
    std::shared_ptr<Process> process = state_->current_process();
    if (!process) return std::nullopt;
    return process->pid;
}

const std::string& ChildProcess::name() const { return state_->name; }

bool ChildProcess::auto_restart() const { return state_->auto_restart; }

void ChildProcess::set_auto_restart(bool on) { state_->auto_restart = on; }

}  // namespace core::ipc
