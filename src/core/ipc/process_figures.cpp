/*
 * Measures this process from two /proc files and sends the figures over the connection from a
 * thread of its own. The parsers turn the file texts into counters, CpuMeter turns successive tick
 * counts into a percentage, and get_process_metrics joins both into one reading. The meter is
 * shared by the whole process, so each processor figure covers the time since the last successful
 * reading, whoever took it.
 */
#include "core/ipc/process_figures.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ipc/child_log.h"
#include "platform/unique_fd.h"
#include "util/clock.h"
#include "util/number_format.h"

namespace core::ipc {

namespace {

// Reads until the end instead of asking for the size first, because files under /proc report a
// size of 0.
std::optional<std::string> read_small_file(const char* path) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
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

}  // namespace

// For "12 (my app) S 1 1 1 0 -1 0 0 0 0 0 250 50" the fields after the parenthesis start with S at
// index 0, so 250 is at index 11 and 50 at index 12, and the result is 300.
std::optional<std::uint64_t> parse_stat_cpu_ticks(std::string_view stat_text) {
    std::size_t paren = stat_text.rfind(')');
    if (paren == std::string_view::npos) return std::nullopt;
    // After the name: state (field 3) ... utime (14), stime (15).
    std::string_view rest = stat_text.substr(paren + 1);
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < rest.size() && fields.size() < 13) {
        while (i < rest.size() && is_blank(rest[i])) ++i;
        std::size_t start = i;
        while (i < rest.size() && !is_blank(rest[i])) ++i;
        if (i > start) fields.push_back(rest.substr(start, i - start));
    }
    if (fields.size() < 13) return std::nullopt;
    std::uint64_t total = 0;
    for (std::string_view field : {fields[11], fields[12]}) {
        // Nineteen digits stay below 2^64, so value cannot overflow in the loop below.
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

std::optional<std::uint64_t> parse_statm_resident_pages(std::string_view statm_text) {
    std::size_t i = 0;
    // Gives an empty view once the text is used up, which the caller takes as a missing field.
    auto next_field = [&]() -> std::string_view {
        while (i < statm_text.size() && is_blank(statm_text[i])) ++i;
        std::size_t start = i;
        while (i < statm_text.size() && !is_blank(statm_text[i])) ++i;
        return statm_text.substr(start, i - start);
    };
    // Steps over the first field: "5000 1200 300" gives 1200.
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

// With 100 ticks per second, 1000 ticks at 10.0 s and then 1150 at 12.0 s give 150 / 100 / 2 * 100
// = 75 percent. Several busy threads can take the result above 100.
double CpuMeter::update(std::uint64_t total_ticks, double now_seconds, double ticks_per_second) {
    double pct = 0.0;
    if (prev_) {
        double dt = now_seconds - prev_->second;
        if (dt > 0 && ticks_per_second > 0) {
            // Converted before subtracting, so a lower count gives a negative number instead of
            // wrapping round as unsigned.
            double ticks = static_cast<double>(total_ticks) - static_cast<double>(prev_->first);
            pct = ticks / ticks_per_second / dt * 100.0;
        }
    }
    prev_ = std::make_pair(total_ticks, now_seconds);
    return pct;
}

ProcessFigures get_process_metrics() {
    static std::mutex meter_mutex;
    static CpuMeter meter;
    ProcessFigures figures;
    if (auto statm = read_small_file("/proc/self/statm")) {
        if (auto pages = parse_statm_resident_pages(*statm)) {
            double page_size = static_cast<double>(::sysconf(_SC_PAGESIZE));
            // 2560 pages of 4096 bytes make 10.0 MiB.
            figures.ram_mb = static_cast<double>(*pages) * page_size / 1048576.0;
        }
    }
    if (auto stat = read_small_file("/proc/self/stat")) {
        if (auto ticks = parse_stat_cpu_ticks(*stat)) {
            double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
            // The meter replaces its baseline on each update, so concurrent callers must take
            // turns.
            std::lock_guard guard(meter_mutex);
            figures.cpu_pct = meter.update(*ticks, util::monotonic_seconds(), hz);
        }
    }
    figures.ram_mb = util::python_round(figures.ram_mb, 1);
    figures.cpu_pct = util::python_round(figures.cpu_pct, 1);
    return figures;
}

Json metrics_event(const ProcessFigures& figures) {
    return Json{{"evt", "metrics"}, {"ram_mb", figures.ram_mb}, {"cpu_pct", figures.cpu_pct}};
}

// The thread starts in the initialiser and uses the mutex, condition and flag at once; thread_ is
// declared after them so that they exist by then. The connection is held by reference and must
// outlive the reporter.
MetricsReporter::MetricsReporter(ParentConnection& connection, double interval_seconds)
    : thread_([this, &connection, interval_seconds] { loop(connection, interval_seconds); }) {}

MetricsReporter::~MetricsReporter() {
    {
        std::lock_guard guard(mutex_);
        // Changed under the mutex, so the notification cannot fall between the thread's check of
        // the flag and its wait.
        ending_ = true;
    }
    wake_.notify_all();
    // The thread uses this object's members, so it must finish before they are destroyed.
    if (thread_.joinable()) thread_.join();
}

void MetricsReporter::loop(ParentConnection& connection, double interval_seconds) {
    name_this_thread("metrics-reporter");
    // A wait of negative length returns at once, so the loop would send without a pause.
    if (interval_seconds < 0) {
        log(LogLevel::error, "ipc", "metrics reporter stopped",
            "Error: negative interval " + std::to_string(interval_seconds));
        return;
    }
    // True when the whole time has passed, false when the reporter is ending. The flag is checked
    // before waiting too, so an end requested during a send is not slept through.
    auto pause = [this](double seconds) {
        std::unique_lock guard(mutex_);
        return !wake_.wait_for(guard, std::chrono::duration<double>(seconds),
                               [this] { return ending_; });
    };
    // The first update has nothing to compare with and gives 0.0; after the pause, the first
    // figure sent covers about a second.
    get_process_metrics();  // sets the processor baseline
    if (!pause(1.0)) return;
    // A failed send clears the connected state, so the loop ends at this test after one more
    // pause.
    while (connection.connected()) {
        connection.send(metrics_event(get_process_metrics()));
        if (!pause(interval_seconds)) return;
    }
}

std::unique_ptr<MetricsReporter> start_metrics_thread(ParentConnection& connection,
                                                      double interval_seconds) {
    return std::make_unique<MetricsReporter>(connection, interval_seconds);
}

}  // namespace core::ipc
