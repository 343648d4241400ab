#include "renderers/batch.h"

#include <cstring>
#include <string>

#include "renderers/mesh.h"
#include "renderers/render_meta.h"
#include "renderers/stl_reader.h"
#include "renderers/thumbnail.h"

namespace renderers {

namespace {

constexpr int kJobLineBuffer = 4096;

void strip_line_end(char* line) {
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) {
        line[--length] = '\0';
    }
}

std::string reply_start(const char* file) {
    std::string reply = "{\"file\":";
    append_json_string(reply, file);
    return reply;
}

void send(std::FILE* out, std::string reply) {
    reply += "}\n";
    std::fwrite(reply.data(), 1, reply.size(), out);
    std::fflush(out);
}

// One job: returns true when it reached the writing step.
bool run_job(const char* input, const char* output, int32_t size, int32_t max_tris,
             std::FILE* out) {
    std::string reply = reply_start(input);
    double t0 = get_time_ms();
    Model model;
    if (read_stl_file(input, model) != 0 || model_is_empty(model)) {
        send(out, reply + ",\"status\":\"error\",\"error\":\"parse_failed\",\"triangle_count\":0");
        return false;
    }
    double t1 = get_time_ms();
    RenderMeta meta = describe_model(model, true);
    ThumbnailTimes times;
    int written = render_thumbnail_png(model, size, max_tris, output, &times);
    model = Model{};
    if (written != 0) {
        reply += ",\"status\":\"error\",\"error\":\"write_png_failed\",\"triangle_count\":";
        reply += std::to_string(meta.triangle_count);
        send(out, reply);
        return true;
    }
    reply += ",\"status\":\"ok\",";
    append_meta_members(reply, meta);
    char timings[96];
    std::snprintf(timings, sizeof timings, ",\"parse_ms\":%.1f,\"total_ms\":%.1f", t1 - t0,
                  times.written_ms - t0);
    reply += timings;
    send(out, reply);
    return true;
}

}  // namespace

int run_batch(int32_t size, int32_t max_tris, std::FILE* in, std::FILE* out, std::FILE* err) {
    int processed = 0;
    char line[kJobLineBuffer];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        strip_line_end(line);
        if (line[0] == '\0') {
            break;
        }
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr) {
            send(out, reply_start(line) + ",\"status\":\"error\",\"error\":\"no_tab_separator\"");
            continue;
        }
        *tab = '\0';
        if (run_job(line, tab + 1, size, max_tris, out)) {
            ++processed;
        }
    }
    std::fprintf(err, "BATCH: %d files processed\n", processed);
    std::fflush(err);
    return processed;
}

}  // namespace renderers
