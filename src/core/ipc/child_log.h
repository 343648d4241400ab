// The process-wide log of a program: records of named loggers at INFO and
// above go to every installed handler, a record handed over as one unit; a
// child's log file rotates at its size limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace core::ipc {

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

// The log of a child: "<name>.log" in log_dir, by default the running
// program's data directory (config::running_data_dir). Throws as
// setup_process_logging.
void setup_child_logging(std::string_view name,
                         const std::optional<std::filesystem::path>& log_dir = std::nullopt,
                         LogFileOptions options = {});

// Names the calling thread (cut to the 15 characters Linux keeps).
void name_this_thread(std::string_view name);

}  // namespace core::ipc
