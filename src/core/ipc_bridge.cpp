#include "core/ipc_bridge.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/database.h"
#include "platform/paths.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace core::ipc_bridge {

namespace {

// ---- requests

std::shared_ptr<ipc::ParentConnection> g_parent_conn;
std::mutex g_hooks_mutex;
std::function<Json()> g_default_folders_source;
std::function<void(const std::vector<std::string>&, bool)> g_local_path_locks;

// The text a value contributes where a path text is expected.
std::string text_form(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return util::json_dumps_utf8(value);
}

Json existing_default_gcode_folders() {
    Json folders = Json::array();
    const std::pair<const char*, std::filesystem::path> known[] = {
        {"Downloads", platform::downloads_dir()},
        {"Desktop", platform::desktop_dir()},
        {"Documents", platform::documents_dir()},
    };
    for (const auto& [name, path] : known) {
        std::error_code error;
        if (std::filesystem::is_directory(path, error)) {
            folders.push_back(Json{{"name", name}, {"path", path.string()}});
        }
    }
    return folders;
}

Json default_gcode_folders() {
    std::function<Json()> source;
    {
        std::lock_guard guard(g_hooks_mutex);
        source = g_default_folders_source;
    }
    return source ? source() : existing_default_gcode_folders();
}

Json paths_event(const char* evt, const std::vector<std::string>& paths) {
    Json message{{"evt", evt}, {"paths", Json::array()}};
    for (const auto& path : paths) message["paths"].push_back(path);
    return message;
}

void lock_locally(const std::vector<std::string>& paths, bool lock) {
    std::function<void(const std::vector<std::string>&, bool)> table;
    {
        std::lock_guard guard(g_hooks_mutex);
        table = g_local_path_locks;
    }
    if (table) table(paths, lock);
}

// ---- relayed state

Json initial_scan_state() {
    return Json{{"running", false},
                {"phase", "idle"},
                {"folder", ""},
                {"total_files", 0},
                {"processed", 0},
                {"current_file", ""},
                {"errors", 0},
                {"discovery_duration", 0},
                {"processing_duration", 0},
                {"queue", Json::array()},
                {"queue_total", 0},
                {"queue_done", 0},
                {"perf_summary", nullptr}};
}

std::mutex g_scan_state_lock;
Json g_scan_state = initial_scan_state();
std::atomic<bool> g_watcher_running{false};
std::mutex g_metrics_lock;
Json g_process_metrics = Json::object();
std::mutex g_status_lock;
Json g_supervisor_status = Json::object();

// ---- log channels

constexpr std::array<std::string_view, 4> kChannelNames = {"scanner", "server", "api", "watcher"};
std::array<LogChannel, 4> g_channels;

LogChannel* find_channel(std::string_view name) {
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
        if (kChannelNames[i] == name) return &g_channels[i];
    }
    return nullptr;
}

std::size_t entry_size(std::string_view msg) { return util::utf8_length(msg) + 80; }

double now_epoch_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- G-code notifications

std::mutex g_gcode_lock;
std::deque<Json> g_gcode_notifications;
std::vector<std::pair<std::string, double>> g_gcode_ignored;  // path, until (epoch seconds)
std::int64_t g_gcode_next_id = 0;                             // changed by the matcher thread alone

// "gcode_detected" events wait here for the matcher thread, so that the
// listener never waits for the database.
class GcodeWorker {
  public:
    ~GcodeWorker() {
        {
            std::lock_guard guard(mutex_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void enqueue(Json msg) {
        std::lock_guard guard(mutex_);
        pending_.push_back(std::move(msg));
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        changed_.notify_all();
    }

    void wait_idle() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [this] { return pending_.empty() && !busy_; });
    }

  private:
    void run() {
        ipc::name_this_thread("gcode-matcher");
        std::unique_lock guard(mutex_);
        for (;;) {
            changed_.wait(guard, [this] { return ending_ || !pending_.empty(); });
            if (ending_) return;
            Json msg = std::move(pending_.front());
            pending_.pop_front();
            busy_ = true;
            guard.unlock();
            try {
                _handle_gcode_detected(msg);
            } catch (...) {
                ipc::log(ipc::LogLevel::error, "ipc", "on_command callback error",
                         ipc::current_exception_trace());
            }
            guard.lock();
            busy_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> pending_;
    bool busy_ = false;
    bool ending_ = false;
    std::thread thread_;
};

GcodeWorker& gcode_worker() {
    static GcodeWorker worker;
    return worker;
}

// ---- name keys

locale_t utf8_ctype() {
    static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        util::CodePoint step = util::next_code_point(text, pos);
        out.push_back(step.cp);
        pos += step.length;
    }
    return out;
}

bool is_cased(char32_t cp) {
    locale_t locale = utf8_ctype();
    auto wc = static_cast<wint_t>(cp);
    return locale != static_cast<locale_t>(0) && (iswupper_l(wc, locale) || iswlower_l(wc, locale));
}

// Python's str.lower(): the full mapping adds İ -> i + U+0307, and a capital
// sigma at the end of a word becomes the final sigma.
std::u32string lower(std::u32string_view text) {
    locale_t locale = utf8_ctype();
    std::u32string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp == U'\u0130') {
            out += U"i\u0307";
        } else if (cp == U'\u03A3') {
            bool after_cased = i > 0 && is_cased(text[i - 1]);
            bool before_cased = i + 1 < text.size() && is_cased(text[i + 1]);
            out.push_back(after_cased && !before_cased ? U'\u03C2' : U'\u03C3');
        } else if (cp < 0x80) {
            out.push_back(cp >= U'A' && cp <= U'Z' ? cp + 32 : cp);
        } else if (locale != static_cast<locale_t>(0)) {
            out.push_back(static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale)));
        } else {
            out.push_back(cp);
        }
    }
    return out;
}

bool is_stem_separator(char32_t cp) {
    return cp == U'+' || cp == U'-' || cp == U'_' || cp == U' ' || cp == U'.' || cp == U'(' ||
           cp == U')' || cp == U'[' || cp == U']';
}

std::u32string normalize(std::u32string_view text) {
    std::u32string out;
    for (char32_t cp : lower(text)) {
        if (!is_stem_separator(cp)) out.push_back(cp);
    }
    return out;
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (char32_t cp : text) util::append_utf8(out, cp);
    return out;
}

std::u32string_view cut_suffix(std::u32string_view text, std::u32string_view suffix) {
    if (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
        text.remove_suffix(suffix.size());
    }
    return text;
}

std::u32string gcode_key(std::string_view filename) {
    std::u32string lowered = lower(decode(filename));
    std::u32string_view rest = lowered;
    std::u32string_view without_3mf = cut_suffix(rest, U".gcode.3mf");
    rest = without_3mf.size() != rest.size() ? without_3mf : cut_suffix(rest, U".gcode");
    return normalize(rest);
}

std::u32string file_key(std::string_view filename) {
    std::u32string name = decode(filename);
    std::size_t slash = name.find_last_of(U"\\/");
    if (slash != std::u32string::npos) name.erase(0, slash + 1);
    std::size_t dot = name.rfind(U'.');
    if (dot != std::u32string::npos && dot != 0 && dot + 1 != name.size()) name.erase(dot);
    return normalize(name);
}

std::string last_component(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool key_matches(const std::u32string& model_key, const std::u32string& gcode) {
    return model_key.size() >= 3 && gcode.find(model_key) != std::u32string::npos;
}

// Whether a library row names the G-code file itself: the texts first, the
// file system only for a row that matched by name.
bool same_file(const std::string& row_path, std::string_view gcode_path,
               const std::optional<std::filesystem::path>& gcode_canonical) {
    if (row_path.empty()) return false;
    if (row_path == gcode_path) return true;
    if (!gcode_canonical) return false;
    std::error_code error;
    std::filesystem::path row_canonical = std::filesystem::weakly_canonical(row_path, error);
    return !error && row_canonical == *gcode_canonical;
}

Json model_members(const MatchCandidate& candidate) {
    return Json{{"file_id", candidate.file_id},
                {"file_name", candidate.file_name},
                {"file_type", candidate.file_type},
                {"thumbnail_path", candidate.thumbnail_path}};
}

}  // namespace

// ---------------------------------------------------------------------------
// Requests

void set_parent_connection(std::shared_ptr<ipc::ParentConnection> conn) {
    g_parent_conn = std::move(conn);
}

std::shared_ptr<ipc::ParentConnection> parent_connection() { return g_parent_conn; }

bool _send_evt(const Json& msg) {
    std::shared_ptr<ipc::ParentConnection> conn = g_parent_conn;
    return conn && conn->send(msg);
}

bool start_scan(std::string_view folder_path) {
    return _send_evt(Json{{"evt", "scan_request"}, {"folder", folder_path}});
}

bool start_scan_all(const Json& folders) {
    Json paths = Json::array();
    if (folders.is_array()) {
        for (const Json& entry : folders) {
            if (entry.is_object()) {
                auto path = entry.find("path");
                paths.push_back(path != entry.end() ? *path : Json(""));
            } else {
                paths.push_back(text_form(entry));
            }
        }
    }
    return _send_evt(Json{{"evt", "scan_request"}, {"folders", paths}});
}

bool cancel_scan(std::string_view folder_path) {
    return _send_evt(Json{{"evt", "cancel_scan"}, {"folder", folder_path}});
}

bool start_watcher() {
    _send_evt(Json{{"evt", "config_changed"}});
    return true;
}

bool stop_watcher() {
    _send_evt(Json{{"evt", "config_changed"}});
    return true;
}

void notify_config_changed() { _send_evt(Json{{"evt", "config_changed"}}); }

void send_heartbeat() { _send_evt(Json{{"evt", "heartbeat"}}); }

void send_gcode_folders_config() {
    Json cfg = config::load_config();
    Json enabled = cfg.contains("gcode_watch_enabled") ? cfg["gcode_watch_enabled"] : Json(true);
    Json folders = Json::array();
    if (config::is_truthy(enabled)) {
        for (const Json& folder : default_gcode_folders()) folders.push_back(folder.at("path"));
        Json custom = cfg.value("gcode_watch_folders", Json::array());
        if (custom.is_array()) {
            for (const Json& folder : custom) folders.push_back(folder);
        }
    }
    _send_evt(Json{{"evt", "set_gcode_folders"}, {"folders", folders}, {"enabled", enabled}});
}

void lock_watcher_paths(const std::vector<std::string>& paths) {
    if (g_parent_conn) {
        _send_evt(paths_event("watcher_lock_paths", paths));
    } else {
        lock_locally(paths, true);
    }
}

void unlock_watcher_paths(const std::vector<std::string>& paths) {
    if (g_parent_conn) {
        _send_evt(paths_event("watcher_unlock_paths", paths));
    } else {
        lock_locally(paths, false);
    }
}

void set_gcode_default_folders_source(std::function<Json()> source) {
    std::lock_guard guard(g_hooks_mutex);
    g_default_folders_source = std::move(source);
}

void set_local_path_locks(std::function<void(const std::vector<std::string>&, bool)> table) {
    std::lock_guard guard(g_hooks_mutex);
    g_local_path_locks = std::move(table);
}

// ---------------------------------------------------------------------------
// Relayed state

void update_scan_state(const Json& state_dict) {
    std::lock_guard guard(g_scan_state_lock);
    for (const auto& [key, value] : state_dict.items()) g_scan_state[key] = value;
}

Json get_scan_progress() {
    std::lock_guard guard(g_scan_state_lock);
    return g_scan_state;
}

void set_watcher_status(bool running) { g_watcher_running = running; }

bool is_watcher_running() { return g_watcher_running; }

Json get_process_metrics() {
    std::lock_guard guard(g_metrics_lock);
    return g_process_metrics;
}

Json get_supervisor_status() {
    std::lock_guard guard(g_status_lock);
    return g_supervisor_status;
}

namespace {

std::string member_text(const Json& msg, const char* key, const char* fallback) {
    auto found = msg.find(key);
    if (found == msg.end()) return fallback;
    return text_form(*found);
}

void on_progress(const Json& msg) {
    Json state = msg;
    state.erase("evt");
    update_scan_state(state);
}

void on_service_status(const Json& msg) {
    std::string service = member_text(msg, "service", "");
    std::string status = member_text(msg, "status", "");
    if (service == "scanner" && status == "crashed") {
        update_scan_state(Json{{"running", false}, {"phase", "idle"}});
    } else if (service == "watcher") {
        set_watcher_status(status != "crashed");
    }
}

void on_status(const Json& msg) {
    if (member_text(msg, "source", "") == "watcher") {
        set_watcher_status(member_text(msg, "state", "") != "stopped");
    }
}

void on_process_metrics(const Json& msg) {
    std::lock_guard guard(g_metrics_lock);
    for (const char* name : {"api", "scanner", "watcher"}) {
        auto found = msg.find(name);
        if (found != msg.end() && found->is_object()) g_process_metrics[name] = *found;
    }
}

void on_supervisor_status(const Json& msg) {
    auto found = msg.find("processes");
    Json processes = found != msg.end() ? *found : Json::object();
    if (!processes.is_object()) throw std::invalid_argument("\"processes\" is not an object");
    std::lock_guard guard(g_status_lock);
    for (const auto& [name, status] : processes.items()) g_supervisor_status[name] = status;
}

}  // namespace

void handle_supervisor_event(const Json& msg) {
    if (!msg.is_object()) return;
    auto evt = msg.find("evt");
    Json name = evt != msg.end() && config::is_truthy(*evt) ? *evt : msg.value("cmd", Json());
    if (!name.is_string()) return;
    const std::string& kind = name.get_ref<const std::string&>();
    if (kind == "progress" || kind == "scan_state" || kind == "scan_progress") {
        on_progress(msg);
    } else if (kind == "log") {
        push_log(member_text(msg, "channel", "scanner"), member_text(msg, "msg", ""),
                 member_text(msg, "level", "info"));
    } else if (kind == "scan_complete") {
        update_scan_state(Json{{"running", false}, {"phase", "done"}});
    } else if (kind == "service_status") {
        on_service_status(msg);
    } else if (kind == "status") {
        on_status(msg);
    } else if (kind == "process_metrics") {
        on_process_metrics(msg);
    } else if (kind == "supervisor_status") {
        on_supervisor_status(msg);
    } else if (kind == "gcode_detected") {
        gcode_worker().enqueue(msg);
    }
}

// ---------------------------------------------------------------------------
// Log channels

Json to_json(const LogEntry& entry) {
    return Json{{"id", entry.id}, {"ts", entry.ts}, {"msg", entry.msg}, {"level", entry.level}};
}

void LogChannel::push(std::string_view msg_text, std::string_view level) {
    std::size_t size = entry_size(msg_text);
    std::lock_guard guard(lock_);
    LogEntry entry{++counter_, now_epoch_seconds(), std::string(msg_text), std::string(level)};
    while (size_ + size > max_bytes_ && !entries_.empty()) {
        size_ -= entry_size(entries_.front().msg);
        entries_.pop_front();
    }
    entries_.push_back(std::move(entry));
    size_ += size;
}

std::vector<LogEntry> LogChannel::entries_after(std::int64_t after_id) {
    std::lock_guard guard(lock_);
    auto first = entries_.begin();
    if (after_id != 0) {
        first = std::partition_point(entries_.begin(), entries_.end(),
                                     [after_id](const LogEntry& e) { return e.id <= after_id; });
    }
    return std::vector<LogEntry>(first, entries_.end());
}

std::size_t LogChannel::accounted_size() {
    std::lock_guard guard(lock_);
    return size_;
}

void LogChannel::clear() {
    std::lock_guard guard(lock_);
    entries_.clear();
    counter_ = 0;
    size_ = 0;
}

void push_log(std::string_view channel, std::string_view msg_text, std::string_view level) {
    if (LogChannel* found = find_channel(channel)) found->push(msg_text, level);
}

std::vector<LogEntry> get_log_entries(std::string_view channel, std::int64_t after_id) {
    LogChannel* found = find_channel(channel);
    return found ? found->entries_after(after_id) : std::vector<LogEntry>{};
}

// ---------------------------------------------------------------------------
// G-code notifications

std::string _normalize_stem(std::string_view s) { return encode(normalize(decode(s))); }

std::string _gcode_stem(std::string_view filename) { return encode(gcode_key(filename)); }

std::string _file_stem(std::string_view filename) { return encode(file_key(filename)); }

int file_type_priority(const Json& file_type) {
    if (!file_type.is_string()) return 99;
    const std::string& type = file_type.get_ref<const std::string&>();
    if (type == "3mf") return 0;
    if (type == "stl") return 1;
    if (type == "obj") return 2;
    if (type == "step" || type == "stp") return 3;
    if (type == "f3d") return 4;
    return 99;
}

bool candidate_before(const MatchCandidate& a, const MatchCandidate& b) {
    if (a.stem_len != b.stem_len) return a.stem_len > b.stem_len;
    int priority_a = file_type_priority(a.file_type);
    int priority_b = file_type_priority(b.file_type);
    if (priority_a != priority_b) return priority_a < priority_b;
    // Code point order equals the byte order of UTF-8.
    return a.file_name < b.file_name;
}

Json match_gcode_rows(std::string_view gcode_path,
                      const std::optional<std::vector<PendingPrintRow>>& pending,
                      const std::optional<std::vector<LibraryRow>>& library) {
    std::string gcode_filename = last_component(gcode_path);
    std::u32string gcode = gcode_key(gcode_filename);
    Json record{{"gcode_path", gcode_path},  {"gcode_filename", gcode_filename},
                {"match_type", "none"},      {"file_id", nullptr},
                {"file_name", nullptr},      {"file_type", nullptr},
                {"thumbnail_path", nullptr}, {"alternatives", Json::array()}};
    if (pending) {
        for (const PendingPrintRow& row : *pending) {
            if (!key_matches(file_key(row.filename), gcode)) continue;
            record["match_type"] = "pending";
            record.update(
                model_members({row.file_id, row.filename, row.file_type, row.thumbnail_path, 0}));
            record["pending_id"] = row.id;
            return record;
        }
    }
    if (!library) return record;
    std::optional<std::filesystem::path> gcode_canonical;
    std::error_code error;
    std::filesystem::path canonical =
        std::filesystem::weakly_canonical(std::string(gcode_path), error);
    if (!error) gcode_canonical = canonical;
    std::vector<MatchCandidate> candidates;
    for (const LibraryRow& row : *library) {
        std::u32string key = file_key(row.filename);
        if (!key_matches(key, gcode) || same_file(row.filepath, gcode_path, gcode_canonical))
            continue;
        candidates.push_back({row.id, row.filename, row.file_type, row.thumbnail_path, key.size()});
    }
    if (candidates.empty()) return record;
    std::stable_sort(candidates.begin(), candidates.end(), candidate_before);
    record["match_type"] = "library";
    record.update(model_members(candidates.front()));
    for (std::size_t i = 1; i < candidates.size() && i <= 4; ++i) {
        record["alternatives"].push_back(model_members(candidates[i]));
    }
    return record;
}

namespace {

Json column(const sqlite::Row& row, const char* name) { return row[name].to_json(); }

std::string text_column(const sqlite::Row& row, const char* name) {
    const sqlite::Value& value = row[name];
    return value.type() == sqlite::Value::Type::Text ? value.as_text() : "";
}

std::optional<std::vector<PendingPrintRow>> read_pending_prints(sqlite::Connection& conn) {
    try {
        std::vector<PendingPrintRow> rows;
        for (const sqlite::Row& row :
             conn.execute("SELECT pp.id, pp.file_id, sf.filename, sf.file_type, sf.thumbnail_path "
                          "FROM pending_prints pp "
                          "JOIN stl_files sf ON pp.file_id = sf.id")) {
            rows.push_back({row["id"].as_int(), row["file_id"].as_int(),
                            text_column(row, "filename"), column(row, "file_type"),
                            column(row, "thumbnail_path")});
        }
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::vector<LibraryRow>> read_library(sqlite::Connection& conn) {
    try {
        std::vector<LibraryRow> rows;
        for (const sqlite::Row& row :
             conn.execute("SELECT id, filename, filepath, file_type, thumbnail_path FROM stl_files "
                          "WHERE file_type != 'gcode'")) {
            rows.push_back({row["id"].as_int(), text_column(row, "filename"),
                            text_column(row, "filepath"), column(row, "file_type"),
                            column(row, "thumbnail_path")});
        }
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

Json _match_gcode_to_library(std::string_view gcode_path) {
    Json match = database::db_session([&](sqlite::Connection& conn) {
        Json by_pending = match_gcode_rows(gcode_path, read_pending_prints(conn), std::nullopt);
        if (by_pending["match_type"] != "none") return by_pending;
        return match_gcode_rows(gcode_path, std::nullopt, read_library(conn));
    });
    Json record{{"id", ++g_gcode_next_id}};
    record.update(match);
    return record;
}

void _handle_gcode_detected(const Json& msg) {
    auto found = msg.find("path");
    if (found == msg.end() || !config::is_truthy(*found)) return;
    std::string path = text_form(*found);
    {
        std::lock_guard guard(g_gcode_lock);
        double now = now_epoch_seconds();
        for (const auto& [ignored, until] : g_gcode_ignored) {
            if (ignored == path && now < until) return;
        }
        for (const Json& record : g_gcode_notifications) {
            if (record["gcode_path"] == path) return;
        }
    }
    Json record = _match_gcode_to_library(path);
    std::lock_guard guard(g_gcode_lock);
    g_gcode_notifications.push_back(std::move(record));
    while (g_gcode_notifications.size() > kMaxGcodeNotifications) g_gcode_notifications.pop_front();
}

void dismiss_gcode_notification(std::int64_t notification_id, double ignore_hours) {
    std::lock_guard guard(g_gcode_lock);
    std::optional<std::string> path;
    for (const Json& record : g_gcode_notifications) {
        if (record["id"] == notification_id) {
            path = record["gcode_path"].get<std::string>();
            break;
        }
    }
    std::erase_if(g_gcode_notifications,
                  [&](const Json& record) { return record["id"] == notification_id; });
    if (path && ignore_hours > 0) {
        double until = now_epoch_seconds() + ignore_hours * 3600;
        std::erase_if(g_gcode_ignored, [&](const auto& entry) { return entry.first == *path; });
        g_gcode_ignored.emplace_back(*path, until);
    }
    double now = now_epoch_seconds();
    std::erase_if(g_gcode_ignored, [now](const auto& entry) { return entry.second <= now; });
}

Json get_gcode_notifications() {
    std::lock_guard guard(g_gcode_lock);
    Json copy = Json::array();
    for (const Json& record : g_gcode_notifications) copy.push_back(record);
    return copy;
}

void remove_gcode_notification_by_path(std::string_view gcode_path) {
    std::lock_guard guard(g_gcode_lock);
    std::erase_if(g_gcode_notifications,
                  [&](const Json& record) { return record["gcode_path"] == gcode_path; });
}

void wait_for_gcode_matches() { gcode_worker().wait_idle(); }

void reset_bridge_state() {
    wait_for_gcode_matches();
    g_parent_conn.reset();
    {
        std::lock_guard guard(g_hooks_mutex);
        g_default_folders_source = nullptr;
        g_local_path_locks = nullptr;
    }
    {
        std::lock_guard guard(g_scan_state_lock);
        g_scan_state = initial_scan_state();
    }
    g_watcher_running = false;
    {
        std::lock_guard guard(g_metrics_lock);
        g_process_metrics = Json::object();
    }
    {
        std::lock_guard guard(g_status_lock);
        g_supervisor_status = Json::object();
    }
    for (LogChannel& channel : g_channels) channel.clear();
    std::lock_guard guard(g_gcode_lock);
    g_gcode_notifications.clear();
    g_gcode_ignored.clear();
    g_gcode_next_id = 0;
}

}  // namespace core::ipc_bridge
