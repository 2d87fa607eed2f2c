// A real pipe that a forked writer fills, named as a shell hands one over (`cmd | prog
// /dev/stdin`, `prog <(cmd)`): /dev/fd/N of its read end. The writer writes the text once, or
// again and again until no reader is left when `endless`, and exits; the test keeps only the
// read end, so that a reader that opens the path sees the writer's end of file.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class pipe_feed {
public:
    explicit pipe_feed(const std::string &text, bool endless = false) {
        int ends[2];
        if (::pipe(ends) != 0) {
            return;
        }
        writer_ = ::fork();
        if (writer_ == 0) {
            ::close(ends[0]);
            ::signal(SIGPIPE, SIG_DFL);  // a reader that stops ends an endless writer
            do {
                for (size_t sent = 0; sent < text.size();) {
                    const ssize_t n = ::write(ends[1], text.data() + sent, text.size() - sent);
                    if (n <= 0) {
                        ::_exit(0);
                    }
                    sent += static_cast<size_t>(n);
                }
            } while (endless);
            ::_exit(0);
        }
        ::close(ends[1]);
        read_end_ = writer_ > 0 ? ends[0] : -1;
        if (writer_ < 0) {
            ::close(ends[0]);
        }
    }

    pipe_feed(const pipe_feed &) = delete;
    pipe_feed &operator=(const pipe_feed &) = delete;

    ~pipe_feed() {
        if (read_end_ >= 0) {
            ::close(read_end_);
        }
        if (writer_ > 0) {
            while (::waitpid(writer_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    bool ok() const { return read_end_ >= 0; }
    int fd() const { return read_end_; }
    std::string path() const { return "/dev/fd/" + std::to_string(read_end_); }

private:
    int read_end_ = -1;
    pid_t writer_ = -1;
};
