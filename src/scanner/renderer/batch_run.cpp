/*
 * Renders many STL files with a single trirender process. Each usable file becomes a job with
 * staged input and output paths; the jobs go to the program as tab-separated lines on standard
 * input, and the JSON lines it prints are matched back to the jobs by path. A picture is moved
 * into place only after its reply has been accepted. The jobs own their temporary files, so they
 * have to outlive both the run and the handling of the replies.
 */
#include "scanner/renderer/batch_run.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/process.h"
#include "scanner/renderer/process_run.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/run_log.h"
#include "scanner/renderer/single_runs.h"
#include "scanner/renderer/staging.h"
#include "util/json_text.h"
#include "util/utf8.h"

namespace scanner::renderer {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The limit counts the tab and the newline too: a line of 3999 bytes passes, one of 4000 gets its
// input staged.
constexpr std::size_t kMaxBatchLineBytes = 4000;

// One file of a batch as the renderer sees it.
struct BatchJob {
    // Results are filed under this text, which differs from input.path() once the input is staged.
    std::string key;  // the caller's input path text
    StagedInput input;
    StagedOutput output;
};

std::string job_line(const fs::path& input, const fs::path& output) {
    return input.string() + '\t' + output.string() + '\n';
}

// The output is staged first because its temporary name is part of the line being measured. An
// exception leaves this one file out of the batch.
BatchJob prepare_job(const BatchItem& item) {
    make_parent_folder(item.output);
    StagedOutput output(item.output);
    // trirender reads job lines into a 4096-byte buffer; a longer one would split.
    const bool too_long = job_line(item.input, output.path()).size() >= kMaxBatchLineBytes;
    // Length alone can force staging here, even for a path the renderer could otherwise take.
    StagedInput input = too_long ? stage_input(item.input) : _ensure_ascii_input_path(item.input);
    return BatchJob{item.input.string(), std::move(input), std::move(output)};
}

// The replies by their "file" member, the later of two alike winning, and
// the keys in the order they were first seen.
struct BatchReplies {
    std::map<std::string, json> by_file;
    // Serves only the log line that shows the first keys.
    std::vector<std::string> order;
};

BatchReplies parse_batch_replies(std::string_view out_bytes) {
    BatchReplies replies;
    const std::string out = util::decode_utf8_replace(out_bytes);
    std::string_view rest = strip(out);
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view piece = strip(rest.substr(0, end));
        // With "a\n\nb" the rest becomes "\nb", then "b", then empty, which ends the loop; the
        // blank piece between is skipped.
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (piece.empty()) continue;
        json reply = util::json_parse_bounded(piece);
        if (reply.is_discarded()) continue;
        require_object(reply);
        const json* file = find_member(reply, "file");
        // A reply without a text "file" is kept under the empty key and still counts as a reply.
        std::string key = file != nullptr && file->is_string() ? file->get<std::string>() : "";
        // Has to come before the assignment below, which creates the key.
        if (!replies.by_file.contains(key)) replies.order.push_back(key);
        replies.by_file[key] = std::move(reply);
    }
    return replies;
}

// A key as Python's repr shows a text.
std::string text_repr(const std::string& text) {
    // Double quotes are used only when the text holds a single quote and no double one: it's is
    // shown as "it's", while a text with both keeps single quotes and escapes the inner one.
    const bool double_quoted =
        text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = double_quoted ? '"' : '\'';
    std::string shown(1, quote);
    for (const char c : text) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be taken for
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == quote) {
            shown += '\\';
            shown += c;
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += c;
        }
    }
    return shown + quote;
}

// Only logs. Distinct keys are counted, so two replies for the same file count once.
void check_reply_count(const BatchReplies& replies, const std::vector<BatchJob>& jobs,
                       std::string_view out_bytes) {
    if (replies.by_file.empty()) {
        log_line("  │ ⚠ Batch: 0 JSON-Lines geparst! stdout=" +
                 first_chars(util::decode_utf8_replace(out_bytes), kLogCut));
        return;
    }
    if (replies.by_file.size() >= jobs.size()) return;
    log_line("  │ ⚠ Batch: nur " + std::to_string(replies.by_file.size()) + "/" +
             std::to_string(jobs.size()) + " JSON-Lines geparst");
    log_line("  │   Erwarteter Key: " + jobs.front().input.path().string());
    std::string keys = "[";
    for (std::size_t i = 0; i < replies.order.size() && i < 3; ++i) {
        keys += (i ? ", " : "") + text_repr(replies.order[i]);
    }
    log_line("  │   Vorhandene Keys: " + keys + "]");
}

// The staged path is what the renderer was given, so it is tried first. The pointer returned is
// valid only as long as replies.
const json* reply_for(const BatchReplies& replies, const BatchJob& job) {
    auto it = replies.by_file.find(job.input.path().string());
    if (it == replies.by_file.end()) it = replies.by_file.find(job.key);
    return it == replies.by_file.end() ? nullptr : &it->second;
}

// The result of one job from its reply: only an "ok" reply counts, and its
// picture is put in place.
RenderResult job_result(const json* reply, BatchJob& job) {
    if (reply == nullptr) return {};
    const json* status = find_member(*reply, "status");
    if (status == nullptr || *status != "ok") return {};
    // The record is built before the commit, so a reply that cannot be mapped leaves the old
    // thumbnail alone. If the commit throws, the record is still returned with thumb_ok false.
    RenderResult result{mesh_record(*reply, MeshFormat::stl), false};
    try {
        result.thumb_ok = job.output.commit();
    } catch (const std::exception& e) {
        log_line("  │ ⚠ Batch Staged-Move: " + describe(e));
    }
    return result;
}

void run_batch(const fs::path& program, std::vector<BatchJob>& jobs, int size, int max_tris,
               double total_timeout, std::map<std::string, RenderResult>& results) {
    std::string job_text;
    for (const BatchJob& job : jobs) job_text += job_line(job.input.path(), job.output.path());
    job_text += '\n';  // the empty line that ends the batch
    try {
        const RunResult run =
            _run_subprocess_interruptible({program.string(), "--batch", std::to_string(size),
                                           "--max-tris", std::to_string(max_tris)},
                                          job_text, total_timeout);
        // A bad exit is only logged: files answered before it still get their results.
        if (run.returncode != 0) {
            log_line("  │ ⚠ Batch exit=" + std::to_string(run.returncode) + ": " +
                     log_text(run.err));
        }
        // An exception here gives up the whole batch, whereas a MappingError inside the loop costs
        // one job.
        const BatchReplies replies = parse_batch_replies(run.out);
        check_reply_count(replies, jobs, run.out);
        for (BatchJob& job : jobs) {
            try {
                // The right side is evaluated first, so a throw adds no entry. When an input is
                // listed twice, the later job's result stays.
                results[job.key] = job_result(reply_for(replies, job), job);
            } catch (const MappingError& e) {
                log_line("  │ ⚠ Batch Exception: " + describe(e));
            }
        }
    } catch (const platform::ProcessTimeout&) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.0f", total_timeout);
        log_line("  │ ⚠ Batch TIMEOUT (" + std::string(seconds) + "s, " +
                 std::to_string(jobs.size()) + " files)");
    } catch (const std::exception& e) {
        log_line("  │ ⚠ Batch Exception: " + describe(e));
    }
}

}  // namespace

std::map<std::string, RenderResult> _native_batch_render_stl(const std::vector<BatchItem>& items,
                                                             int size, int max_tris,
                                                             double timeout_per_file,
                                                             double min_total_timeout) {
    std::map<std::string, RenderResult> results;
    const auto program = _find_native_renderer();
    std::vector<BatchJob> jobs;
    for (const BatchItem& item : items) {
        if (!program || !large_enough_stl(item.input)) continue;
        try {
            jobs.push_back(prepare_job(item));
        } catch (const std::exception& e) {
            log_line("  │ ⚠ Batch Exception: " + describe(e));
        }
    }
    if (!jobs.empty()) {
        // Only prepared jobs count: with 30 seconds per file and a minimum of 30, three jobs get
        // 90 seconds and one gets 30.
        const double total_timeout =
            std::max(min_total_timeout, double(jobs.size()) * timeout_per_file);
        run_batch(*program, jobs, size, max_tris, total_timeout, results);
    }
    // Adds an empty result for each input that was skipped or failed; existing entries are left
    // untouched.
    for (const BatchItem& item : items) results.try_emplace(item.input.string());
    return results;
}

}  // namespace scanner::renderer
