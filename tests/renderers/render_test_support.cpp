/*
 * Builds triangles, turns them into STL or triangle-stream bytes, runs a program as a child
 * process and decodes the PNG it leaves. A test usually passes through these in that order, with a
 * TempDir holding the files between the steps. The binary writers copy numbers in the byte order
 * of the machine. Errors surface in two ways: write_file and run throw, while read_file and
 * decode_png hand back an empty result.
 */
#include "render_test_support.h"

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace render_test {

namespace {

void append_u32(std::string& out, uint32_t value) {
    out.append(reinterpret_cast<const char*>(&value), 4);
}

void append_floats(std::string& out, const float* values, int count) {
    out.append(reinterpret_cast<const char*>(values),
               sizeof(float) * static_cast<std::size_t>(count));
}

// Makes a single read of at most 64 KiB, so it is meant to be called after poll has reported the
// descriptor. End of file and a read error both clear open; the descriptor itself stays open until
// run closes it.
void drain(int fd, std::string& into, bool& open) {
    char buffer[65536];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
    } else {
        open = false;
    }
}

}  // namespace

TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::random_device entropy;
    // The process id separates test programs running side by side, the counter separates folders
    // within one process, and the random number guards against a folder left behind under a reused
    // process id.
    path_ = std::filesystem::temp_directory_path() /
            ("brimlow_render_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) +
             "_" + std::to_string(entropy()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string real_file(const std::string& name) {
    return std::string(BRIMLOW_TEST_DATA) + "/real/" + name;
}

std::string program(const std::string& name) { return std::string(BRIMLOW_APP_DIR) + "/" + name; }

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// Each vector must hold at least three values; there is no check, and further values are ignored.
Triangle tri(std::vector<float> p0, std::vector<float> p1, std::vector<float> p2,
             std::vector<float> normal) {
    Triangle t{};
    for (int axis = 0; axis < 3; ++axis) {
        t.p0[axis] = p0[axis];
        t.p1[axis] = p1[axis];
        t.p2[axis] = p2[axis];
        t.normal[axis] = normal[axis];
    }
    return t;
}

std::string binary_stl(const std::vector<Triangle>& tris, int64_t announced,
                       const std::string& header) {
    // Cutting and then padding with zeros makes the header exactly 80 bytes whatever its text,
    // which puts the count at offset 80.
    std::string out = header.substr(0, 80);
    out.resize(80, '\0');
    // A negative announced means the real count. Any other value is written as given, so a test
    // can claim 1000 triangles and supply 3.
    append_u32(
        out, static_cast<uint32_t>(announced < 0 ? static_cast<int64_t>(tris.size()) : announced));
    for (const Triangle& t : tris) {
        // The normal comes before the corners. Twelve floats and two attribute bytes make a record
        // of 50 bytes, so three triangles give 84 + 3 * 50 = 234 bytes.
        append_floats(out, t.normal, 3);
        append_floats(out, t.p0, 3);
        append_floats(out, t.p1, 3);
        append_floats(out, t.p2, 3);
        out.append(2, '\0');
    }
    return out;
}

std::string ascii_stl(const std::vector<Triangle>& tris) {
    std::ostringstream text;
    // Nine significant digits are enough to bring any float32 back bit for bit, which the default
    // of six is not.
    text.precision(9);
    text << "solid test\n";
    for (const Triangle& t : tris) {
        text << "  facet normal " << t.normal[0] << ' ' << t.normal[1] << ' ' << t.normal[2]
             << "\n";
        text << "    outer loop\n";
        for (const float* p : {t.p0, t.p1, t.p2}) {
            text << "      vertex " << p[0] << ' ' << p[1] << ' ' << p[2] << "\n";
        }
        text << "    endloop\n  endfacet\n";
    }
    text << "endsolid test\n";
    return text.str();
}

std::string triangle_stream(const std::vector<Triangle>& tris, int64_t announced) {
    std::string out;
    append_u32(
        out, static_cast<uint32_t>(announced < 0 ? static_cast<int64_t>(tris.size()) : announced));
    // No normals here: each triangle takes 36 bytes after the 4 of the count.
    for (const Triangle& t : tris) {
        append_floats(out, t.p0, 3);
        append_floats(out, t.p1, 3);
        append_floats(out, t.p2, 3);
    }
    return out;
}

renderers::Model model_of(const std::vector<Triangle>& tris) {
    renderers::Model model;
    renderers::model_init(model);
    for (const Triangle& t : tris) {
        renderers::model_push(model, t);
    }
    // Set to the number of triangles, not of corners, which is also what the tests expect of a
    // model read from STL.
    model.vertex_count = model.count();
    return model;
}

// Walks both strings once without going back. A '#' takes every digit it can, so "#5" does not
// match "15": the '#' has already used up the 5.
bool matches_digits_pattern(const std::string& text, const std::string& pattern) {
    std::size_t at = 0;
    for (char expected : pattern) {
        if (expected == '#') {
            std::size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
                ++at;
            }
            if (at == start) {
                return false;
            }
        } else if (at >= text.size() || text[at++] != expected) {
            return false;
        }
    }
    return at == text.size();
}

ProcessResult run(const std::string& path, const std::vector<std::string>& args,
                  const std::string& input, long address_limit_bytes) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC leaves the new program only the copies dup2 makes on 0, 1 and 2. If it inherited
    // the write end of its own input pipe, it would never see the end of its input.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into words, which must not change from here on. All of this is built
    // before the fork so that the child has no memory to allocate before execv.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Set in the child, so the test process keeps its own limit; the cap stays in force across
        // execv.
        if (address_limit_bytes > 0) {
            rlimit limit{static_cast<rlim_t>(address_limit_bytes),
                         static_cast<rlim_t>(address_limit_bytes)};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; the caller then sees exit code 127. _exit skips the exit
        // handlers and buffered output copied from the parent.
        _exit(127);
    }
    // The parent has to give up the child's ends: while it held the write ends of the output
    // pipes, reading them would never reach end of file and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit without reading its input. Ignoring the signal turns that into a failed
    // write instead of ending the test program. The setting is process-wide and remains after the
    // call.
    signal(SIGPIPE, SIG_IGN);

    ProcessResult result;
    std::size_t written = 0;
    bool out_open = true, err_open = true, in_open = true;
    if (input.empty()) {
        close(in_pipe[1]);
        in_open = false;
    }
    // Runs until both outputs have reached end of file, which is not the same as the input being
    // fully sent.
    while (out_open || err_open) {
        pollfd fds[3];
        int count = 0;
        // Closed descriptors are left out and the rest packed together, so positions change
        // between rounds; -1 marks one that is not polled this time.
        int out_index = -1, err_index = -1, in_index = -1;
        if (out_open) {
            out_index = count;
            fds[count++] = {out_pipe[0], POLLIN, 0};
        }
        if (err_open) {
            err_index = count;
            fds[count++] = {err_pipe[0], POLLIN, 0};
        }
        if (in_open) {
            in_index = count;
            fds[count++] = {in_pipe[1], POLLOUT, 0};
        }
        if (poll(fds, static_cast<nfds_t>(count), -1) < 0) {
            continue;
        }
        // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and it
        // takes a read to notice the end of file.
        if (out_index >= 0 && fds[out_index].revents != 0) {
            drain(out_pipe[0], result.out, out_open);
        }
        if (err_index >= 0 && fds[err_index].revents != 0) {
            drain(err_pipe[0], result.err, err_open);
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            ssize_t sent = write(in_pipe[1], input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
            // Closing after the last byte gives the child its end of input. A failed write means
            // that the child no longer reads, and the rest of the input is dropped without an
            // error.
            if (sent <= 0 || written == input.size()) {
                close(in_pipe[1]);
                in_open = false;
            }
        }
    }
    if (in_open) {
        close(in_pipe[1]);
    }
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::size_t Picture::drawn_pixels() const {
    std::size_t drawn = 0;
    // Counts a pixel once if any of its three colours differs and ignores alpha. Written as i + 3
    // < size(), the condition also holds for an empty picture, where size() - 3 would wrap.
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        if (rgba[i] != 245 || rgba[i + 1] != 245 || rgba[i + 2] != 245) {
            ++drawn;
        }
    }
    return drawn;
}

Picture decode_png(const std::string& path) {
    Picture picture;
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return picture;
    }
    // The format has to be set between the two libpng calls: it fixes both the buffer size, four
    // bytes per pixel, and the conversion done by the second call. Width, height and ok are filled
    // only after that call succeeds.
    image.format = PNG_FORMAT_RGBA;
    picture.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return picture;
    }
    picture.width = image.width;
    picture.height = image.height;
    picture.ok = true;
    return picture;
}

}  // namespace render_test
