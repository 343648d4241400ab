/*
 * Cuts a record's texts to size, stamps it with the time and passes it under one process-wide
 * mutex to the handlers in order of their ids. The setup functions install a rotating file and
 * standard error for good, while add_log_handler returns a registration whose end removes the
 * handler. Until a handler is installed, records from WARNING up go straight to standard error and
 * lower ones are lost. Handlers run with the mutex held, so one that logs, or that adds or drops a
 * handler, would lock up its own thread.
 */
#include "core/ipc/child_log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/config.h"
#include "platform/fd_io.h"
#include "platform/unique_fd.h"
#include "util/time_text.h"

namespace core::ipc {

using platform::write_all;

namespace {

// ---- log machinery

struct LogSystem {
    // Also keeps handlers from running side by side, so RotatingLogFile needs no lock of its own.
    std::mutex mutex;
    std::map<int, LogHandler> handlers;
    // Starts at 1 because id 0 marks a registration that holds no handler.
    int next_id = 1;
};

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
    return "INFO";
}

// Cuts text longer than kMaxLogRecordBytes at a character boundary and says
// how much went.
void cut_record_text(std::string& text) {
    if (text.size() <= kMaxLogRecordBytes) return;
    // text[cut] is the first byte to go; while it continues a UTF-8 character, the cut moves back.
    // With a two-byte character at offset 16383 of a 16390-byte text, cut goes from 16384 to 16383
    // and the note says 7 bytes. The note comes on top of the limit.
    std::size_t cut = kMaxLogRecordBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    const std::size_t dropped = text.size() - cut;
    text.resize(cut);
    text += "... [" + std::to_string(dropped) + " bytes cut]";
}

void append_trace(std::string& out, const std::string& trace) {
    if (trace.empty()) return;
    out += trace;
    if (out.back() != '\n') out += '\n';
}

// Appends records to a file that moves aside once it reaches its size limit.
class RotatingLogFile {
  public:
    RotatingLogFile(std::filesystem::path path, LogFileOptions options)
        : path_(std::move(path)), options_(options) {
        open();
    }

    void write(const std::string& text) {
        // A limit of 0 turns rotation off, and an empty file takes even an oversized record. At a
        // limit of 1000 with 950 bytes written, a 50-byte record still fits and a 51-byte one
        // rotates first.
        if (options_.max_bytes > 0 && size_ > 0 && size_ + text.size() > options_.max_bytes) {
            rotate();
        }
        if (fd_.get() >= 0 && write_all(fd_.get(), text)) size_ += text.size();
    }

  private:
    void open() {
        fd_ = platform::UniqueFd(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd_.get() < 0) {
            throw std::filesystem::filesystem_error(
                "cannot open log file", path_, std::error_code(errno, std::generic_category()));
        }
        struct stat info {};
        // Counting goes on from what an earlier run left in the file, since it is opened for
        // appending.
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
            // Runs from the oldest down so that no rename lands on a file still to be moved: with
            // 3 backups .3 is removed, .2 becomes .3, .1 becomes .2, and the live file then
            // becomes .1. Missing numbers do no harm, as errors are ignored.
            for (int n = options_.backups - 1; n >= 1; --n) {
                std::filesystem::rename(numbered(n), numbered(n + 1), ignored);
            }
            std::filesystem::rename(path_, numbered(1), ignored);
        } else {
            std::filesystem::remove(path_, ignored);
        }
        try {
            open();
        } catch (const std::filesystem::filesystem_error&) {
            size_ = 0;  // the log goes on on standard error alone
        }
    }

    std::filesystem::path path_;
    LogFileOptions options_;
    platform::UniqueFd fd_;
    std::uintmax_t size_ = 0;
};

}  // namespace

void log(LogLevel level, std::string_view logger, std::string message, std::string trace) {
    if (level < LogLevel::info) return;
    cut_record_text(message);
    cut_record_text(trace);
    LogRecord record{std::chrono::system_clock::now(), level, std::string(logger),
                     std::move(message), std::move(trace)};
    LogSystem& system = log_system();
    std::lock_guard guard(system.mutex);
    if (system.handlers.empty()) {
        if (level >= LogLevel::warning) {
            std::string text = format_stderr_record(record);
            write_all(STDERR_FILENO, text);
        }
        return;
    }
    for (auto& [id, handler] : system.handlers) handler(record);
}

std::string format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // A va_list can be walked only once, and the text is formatted twice: first to measure, then
    // to fill.
    va_copy(copy, args);
    int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
    va_end(args);
    return text;
}

std::string current_exception_trace() {
    try {
        // Rethrows to learn the type, so this must be called while an exception is being handled;
        // otherwise it would end the process.
        throw;
    } catch (const std::exception& error) {
        return std::string("Error: ") + error.what();
    } catch (...) {
        return "Error: unknown failure";
    }
}

LogHandlerRegistration::LogHandlerRegistration(LogHandlerRegistration&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

LogHandlerRegistration& LogHandlerRegistration::operator=(LogHandlerRegistration&& other) noexcept {
    if (this != &other) {
        LogHandlerRegistration old(std::move(*this));
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

LogHandlerRegistration::~LogHandlerRegistration() {
    if (id_ == 0) return;
    LogSystem& system = log_system();
    // Waits for a record being handed out, so the handler no longer runs on another thread once
    // this returns.
    std::lock_guard guard(system.mutex);
    system.handlers.erase(id_);
}

LogHandlerRegistration add_log_handler(LogHandler handler) {
    LogSystem& system = log_system();
    std::lock_guard guard(system.mutex);
    int id = system.next_id++;
    system.handlers.emplace(id, std::move(handler));
    return LogHandlerRegistration(id);
}

std::string format_file_record(const LogRecord& record) {
    std::string text = util::local_log_time(record.time) + " [" + record.logger + "] " +
                       level_name(record.level) + ": " + record.message + "\n";
    append_trace(text, record.trace);
    return text;
}

std::string format_stderr_record(const LogRecord& record) {
    std::string text = "[" + record.logger + "] " + record.message + "\n";
    append_trace(text, record.trace);
    return text;
}

void setup_process_logging(const std::filesystem::path& log_file, LogFileOptions options) {
    if (log_file.has_parent_path()) std::filesystem::create_directories(log_file.parent_path());
    // Opened before anything is installed, so a throw leaves the handlers as they were. Shared
    // because std::function needs a copyable callable.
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
    std::filesystem::path folder = log_dir ? *log_dir : config::running_data_dir();
    setup_process_logging(folder / (std::string(name) + ".log"), options);
}

void name_this_thread(std::string_view name) {
    // Linux refuses a longer name outright instead of shortening it.
    std::string cut(name.substr(0, 15));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace core::ipc
