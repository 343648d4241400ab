#include "core/tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <string>
#include <system_error>

#include "platform/fd_io.h"
#include "util/utf8.h"

namespace core::tee {

namespace {

using platform::write_all;

// One "?" per character outside ASCII.
std::string ascii_fallback(std::string_view text) {
    std::string valid = util::decode_utf8_replace(text);
    std::string out;
    out.reserve(valid.size());
    for (unsigned char c : valid) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if ((c & 0xC0) != 0x80) {
            out.push_back('?');  // lead byte: one character
        }
    }
    return out;
}

// std::cout's buffer once the tee is installed. It keeps its own pending text
// under a lock (so threads may print at once) and hands complete lines to the
// tee; a flush hands over the rest.
class TeeStreambuf : public std::streambuf {
  public:
    explicit TeeStreambuf(TeeStdout& tee) : _tee(tee) {}

  protected:
    int_type overflow(int_type ch) override {
        if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
        char c = traits_type::to_char_type(ch);
        append(std::string_view(&c, 1));
        return ch;
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        append(std::string_view(s, static_cast<std::size_t>(n)));
        return n;
    }

    int sync() override {
        std::lock_guard lock(_mutex);
        if (!_pending.empty()) {
            _tee.write(_pending);
            _pending.clear();
        }
        return 0;
    }

  private:
    void append(std::string_view text) {
        std::lock_guard lock(_mutex);
        _pending.append(text);
        std::size_t end = _pending.rfind('\n');
        if (end == std::string::npos) return;
        _tee.write(std::string_view(_pending).substr(0, end + 1));
        _pending.erase(0, end + 1);
    }

    TeeStdout& _tee;
    std::mutex _mutex;
    std::string _pending;
};

struct Installed {
    TeeStdout tee;
    TeeStreambuf buf{tee};
    std::streambuf* previous = nullptr;
};

Installed* g_installed = nullptr;

std::mutex g_copy_mutex;
std::function<void(std::string_view)> g_copy;

void copy_line(std::string_view text) {
    std::function<void(std::string_view)> sink;
    {
        std::lock_guard lock(g_copy_mutex);
        sink = g_copy;
    }
    if (sink && text.find_first_not_of(" \t\r\n") != std::string_view::npos) sink(text);
}

// Runs at exit before the tee is destroyed: std::cout gets its own buffer back.
void restore_cout() {
    if (g_installed == nullptr) return;
    std::cout.flush();
    std::cout.rdbuf(g_installed->previous);
    g_installed = nullptr;
}

}  // namespace

void TeeStdout::write(std::string_view text) {
    if (!_orig) return;
    if (write_all(*_orig, text)) return;
    write_all(*_orig, ascii_fallback(text));
}

void TeeStdout::flush() {
    // Writes go straight to the descriptor, so nothing waits in a buffer; a
    // descriptor that has been closed meanwhile is the one error to report.
    if (_orig && ::fcntl(*_orig, F_GETFD) == -1) {
        throw std::system_error(errno, std::generic_category(), "flush");
    }
}

TeeBuffer TeeStdout::buffer() { return TeeBuffer(*this); }

int TeeStdout::fileno() const {
    if (!_orig) throw std::system_error(EBADF, std::generic_category(), "no fileno");
    return *_orig;
}

std::size_t TeeBuffer::write(std::string_view data) {
    _ts.write(util::decode_utf8_replace(data));
    return data.size();
}

void TeeBuffer::flush() { _ts.flush(); }

void install_stdout_tee() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::signal(SIGPIPE, SIG_IGN);
        std::optional<int> fd;
        if (::fcntl(STDOUT_FILENO, F_GETFD) != -1) fd = STDOUT_FILENO;
        static Installed installed{TeeStdout(fd)};
        std::cout.flush();
        installed.previous = std::cout.rdbuf(&installed.buf);
        g_installed = &installed;
        std::atexit(restore_cout);
    });
}

TeeStdout* installed_tee() { return g_installed ? &g_installed->tee : nullptr; }

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    std::cout << line << std::flush;
    copy_line(text);
}

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_all(STDERR_FILENO, line);
    copy_line(text);
}

void copy_lines_to(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(g_copy_mutex);
    g_copy = std::move(sink);
}

}  // namespace core::tee
