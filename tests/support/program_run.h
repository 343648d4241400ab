// Runs a program of the build as a child process for a test: arguments
// without a shell, bytes fed to its standard input, both outputs collected,
// and optionally its address space capped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

// Forks and executes a program, then lets one poll loop move bytes between its pipes and the
// ProgramResult. Each output has an open flag that detail::drain clears at the end of its stream;
// the loop runs until both are clear. Only then is the child reaped and its status turned into
// exit_code, so a descendant that still holds an output open also delays the return.
struct ProgramResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

namespace detail {

inline void drain(int fd, std::string& into, bool& open) {
    char buffer[65536];
    // One read per call, made after poll reported the descriptor, so it takes what is there; end
    // of stream and a read error both close the stream.
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into.append(buffer, static_cast<std::size_t>(got));
    } else {
        open = false;
    }
}

}  // namespace detail

// Runs the program with the arguments, feeding input to its standard input.
// address_limit_bytes > 0 caps the child's address space.
inline ProgramResult run_program(const std::string& path, const std::vector<std::string>& args,
                                 const std::string& input = "", long address_limit_bytes = 0) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's spare pipe ends; the dup2 copies on 0, 1 and 2 survive. A
    // child keeping the write end of its own input would never see that input end.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
        pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words = {path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (address_limit_bytes > 0) {
            rlimit limit{static_cast<rlim_t>(address_limit_bytes),
                         static_cast<rlim_t>(address_limit_bytes)};
            setrlimit(RLIMIT_AS, &limit);
        }
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent's copies of the write ends must go, or the outputs would never reach their end.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Makes a write to a child that has stopped reading fail instead of killing the test; the
    // setting stays for the whole process.
    signal(SIGPIPE, SIG_IGN);

    ProgramResult result;
    std::size_t written = 0;
    bool out_open = true, err_open = true, in_open = true;
    if (input.empty()) {
        close(in_pipe[1]);
        in_open = false;
    }
    while (out_open || err_open) {
        pollfd fds[3];
        int count = 0;
        // Positions shift as streams close: with only err and in open, they are 0 and 1.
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
        // Any event counts, since a hangup may arrive without POLLIN.
        if (out_index >= 0 && fds[out_index].revents != 0) {
            detail::drain(out_pipe[0], result.out, out_open);
        }
        if (err_index >= 0 && fds[err_index].revents != 0) {
            detail::drain(err_pipe[0], result.err, err_open);
        }
        if (in_index >= 0 && fds[in_index].revents != 0) {
            ssize_t sent = write(in_pipe[1], input.data() + written, input.size() - written);
            if (sent > 0) {
                written += static_cast<std::size_t>(sent);
            }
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
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace test_support
