// The JSON-Lines channel between the supervisor brimlow-core and its three
// children: the line format, the child's endpoint ParentConnection, the
// process-wide log of a program, the process figures every child reports, and
// the supervisor's handle of one child, ChildProcess.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace core::ipc {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Line format: one JSON object per line, ", " and ": " separators, raw UTF-8.

// The line of a message: its JSON text and a line feed.
std::string encode_line(const Json& message);

struct ParsedLine {
    enum class Kind { empty, invalid, ok };
    Kind kind = Kind::empty;
    std::string text;  // the decoded line, stripped at both ends
    Json value;        // the parsed value when kind is ok (any JSON value)
};

// Decodes the bytes of one line as UTF-8 (invalid sequences become U+FFFD),
// strips white space at both ends and parses the rest as JSON.
ParsedLine parse_line(std::string_view bytes);

// The longest line a reader of the channel takes: a peer that never ends its
// line cannot make the reader hold more than this.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// Reads a descriptor line by line: a line ends at a line feed, a last line
// without one counts as a line. A line longer than max_line_bytes is skipped
// up to its line feed, with a warning naming `source`; the reader never holds
// much more than max_line_bytes. When wake_fd becomes readable the reader
// ends as at the end of the input.
class LineReader {
  public:
    explicit LineReader(int fd, int wake_fd = -1, std::string source = "input",
                        std::size_t max_line_bytes = kMaxLineBytes);
    // The next line without its line feed; nothing at the end of the input or
    // on a read failure.
    std::optional<std::string> next();

  private:
    bool fill();
    void warn_overlong() const;
    int fd_;
    int wake_fd_;
    std::string source_;
    std::size_t max_line_bytes_;
    std::string buffer_;
    std::size_t start_ = 0;
    bool ended_ = false;
    bool skipping_ = false;  // inside a line already known to be too long
};

// ---------------------------------------------------------------------------
// The process-wide log: records of named loggers at INFO and above go to every
// installed handler; a record is handed to the handlers as one unit.

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

struct LogRecord {
    std::chrono::system_clock::time_point time;
    LogLevel level = LogLevel::info;
    std::string logger;  // "ipc" for the channel's own records
    std::string message;
    std::string trace;  // the failure that came with the record, or empty
};

// The longest message (and trace) a record keeps; the rest is cut off with a
// note of its size, so that no single record can flood a log.
inline constexpr std::size_t kMaxLogRecordBytes = 16 * 1024;

void log(LogLevel level, std::string_view logger, std::string message, std::string trace = {});

// printf-style text for log messages.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text of the exception being handled, for a record's trace.
std::string current_exception_trace();

using LogHandler = std::function<void(const LogRecord&)>;

// Keeps a handler installed for its own lifetime.
class LogHandlerRegistration {
  public:
    LogHandlerRegistration() = default;
    explicit LogHandlerRegistration(int id) : id_(id) {}
    LogHandlerRegistration(LogHandlerRegistration&& other) noexcept;
    LogHandlerRegistration& operator=(LogHandlerRegistration&& other) noexcept;
    ~LogHandlerRegistration();

  private:
    int id_ = 0;
};

[[nodiscard]] LogHandlerRegistration add_log_handler(LogHandler handler);

// "2025-03-14 09:26:53 [ipc] ERROR: text", then the trace lines, for log files.
std::string format_file_record(const LogRecord& record);
// "[ipc] text", then the trace lines, for standard error.
std::string format_stderr_record(const LogRecord& record);

// Log files grow to max_bytes, then move to .1, .2 ... .<backups>.
struct LogFileOptions {
    std::uintmax_t max_bytes = 10 * 1024 * 1024;
    int backups = 3;
};

// Installs, for the rest of the process, a handler appending to the file and
// one writing to standard error. Throws std::filesystem::filesystem_error when
// the folder cannot be made or the file cannot be opened (nothing installed).
void setup_process_logging(const std::filesystem::path& log_file, LogFileOptions options = {});

// The log of a child: "<name>.log" in log_dir, by default the folder "data"
// beside the running program. Throws as setup_process_logging.
void setup_child_logging(std::string_view name,
                         const std::optional<std::filesystem::path>& log_dir = std::nullopt,
                         LogFileOptions options = {});

// Names the calling thread (cut to the 15 characters Linux keeps).
void name_this_thread(std::string_view name);

// ---------------------------------------------------------------------------
// The child's end of the channel.

// True exactly when BRIMLOW_IPC_CHILD holds "1".
bool is_ipc_child();

class ParentConnection {
  public:
    using CommandHandler = std::function<void(const Json& message)>;

    // Why listen returned.
    enum class ListenEnd { shutdown, input_ended, closed };

    // Takes the process's standard output for channel lines alone and points
    // ordinary output (descriptor 1) at standard error; reads commands from
    // standard input. Ignores SIGPIPE, so that a vanished supervisor shows as
    // a failed write.
    explicit ParentConnection(CommandHandler on_command = {});
    // Uses the given descriptors and redirects nothing (the caller keeps them).
    ParentConnection(CommandHandler on_command, int input_fd, int output_fd);
    ~ParentConnection();

    ParentConnection(const ParentConnection&) = delete;
    ParentConnection& operator=(const ParentConnection&) = delete;

    // Writes the message as one line under the output lock and flushes it.
    // False when the line could not be written: the endpoint is then
    // disconnected for good. Throws when the message cannot be serialised.
    bool send(const Json& message);

    // {"evt": "ready", "pid": <pid>, extra...}; a member of extra with a fixed
    // member's name replaces its value.
    bool send_ready(const Json& extra = Json::object());
    bool send_progress(const Json& fields);
    bool send_status(std::string_view state, const Json& extra = Json::object());
    bool send_error(std::string_view msg_text, bool fatal = false);
    bool send_log(std::string_view channel, std::string_view msg_text,
                  std::string_view level = "info");

    // The blocking command loop: hands every command object to the handler,
    // one at a time, until "shutdown", the end of the input or close().
    ListenEnd listen();

    bool connected() const { return running_.load(); }
    // True once listen met the end of its input: the supervisor is gone.
    bool input_ended() const { return input_ended_.load(); }

    // Disconnects for good and gives descriptor 1 back to the real output.
    void close();

  private:
    bool send_line(const std::string& line);

    CommandHandler on_command_;
    std::mutex stdout_lock_;
    std::atomic<bool> running_{true};
    std::atomic<bool> input_ended_{false};
    int input_fd_ = 0;
    int real_stdout_ = -1;
    bool owns_stdout_ = false;
    std::mutex close_lock_;
};

// ---------------------------------------------------------------------------
// Process figures: resident memory and processor use of this process.

struct ProcessFigures {
    double ram_mb = 0.0;   // resident set in MiB
    double cpu_pct = 0.0;  // processor time since the previous reading, % of one processor
};

// utime + stime in clock ticks from the text of /proc/<pid>/stat, read after
// the last ')' so that a program name with blanks or parentheses cannot shift
// the fields. Nothing when the text is cut short or not numeric.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_text);
// The resident pages (second field) of /proc/<pid>/statm.
std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm_text);

// The processor share between successive readings of a tick counter.
class CpuMeter {
  public:
    // Percentage of one processor since the previous update; 0.0 on the first
    // update and when the clock did not advance. Always replaces the baseline.
    double update(std::uint64_t total_ticks, double now_seconds, double ticks_per_second);

  private:
    std::optional<std::pair<std::uint64_t, double>> prev_;
};

// One reading of this process, each figure rounded to one decimal; a figure
// that cannot be taken is 0.0.
ProcessFigures get_process_metrics();

// {"evt": "metrics", "ram_mb": ..., "cpu_pct": ...}
Json metrics_event(const ProcessFigures& figures);

// The "metrics-reporter" thread: primes the processor baseline, waits 1 s,
// then sends "metrics" every interval seconds while the endpoint is
// connected. Destroying it ends the thread at once: keep it while the
// process reports.
class MetricsReporter {
  public:
    MetricsReporter(ParentConnection& connection, double interval_seconds);
    ~MetricsReporter();

  private:
    void loop(ParentConnection& connection, double interval_seconds);
    std::mutex mutex_;
    std::condition_variable wake_;
    bool ending_ = false;
    std::thread thread_;
};

[[nodiscard]] std::unique_ptr<MetricsReporter> start_metrics_thread(ParentConnection& connection,
                                                                    double interval_seconds = 2.0);

// ---------------------------------------------------------------------------
// The supervisor's handle of one child.

struct ChildProcessOptions {
    bool restart = true;   // start the child again after an unexpected end
    int max_backoff = 30;  // upper bound of the restart delay, in seconds
    // The length of one second of the handle's waits (restart delays, stop
    // time-outs); tests shorten it.
    std::chrono::milliseconds second{1000};
};

using EnvVars = std::vector<std::pair<std::string, std::string>>;

class ChildProcess {
  public:
    using MessageHandler = std::function<void(const std::string& name, const Json& message)>;
    // The exit status, negative for the signal that ended the child, or
    // nothing when it had not ended.
    using CrashHandler = std::function<void(const std::string& name, std::optional<int> status)>;

    ChildProcess(std::vector<std::string> exe_args, std::string name,
                 MessageHandler on_message = {}, CrashHandler on_crash = {},
                 ChildProcessOptions options = {});
    // Stops a running child and waits for the handle's threads.
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the child unless it runs. Throws std::system_error when it
    // cannot be started.
    void start();
    void reset_backoff();
    // Writes one command line; false (with a warning) when the child does
    // not run or the write failed.
    bool send(const Json& message);
    // The same for a line already encoded with encode_line.
    bool send_line(std::string_view line);
    // "shutdown", timeout seconds, kill of the process group, 3 s more.
    // Switches automatic restarting off.
    void stop(int timeout_seconds = 5);
    // Stops the child and starts exactly one new process, with extra_env added
    // to that process's environment only.
    void restart(const EnvVars& extra_env = {});

    bool is_alive() const;
    std::optional<int> pid() const;
    const std::string& name() const;
    bool auto_restart() const;
    void set_auto_restart(bool on);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace core::ipc
