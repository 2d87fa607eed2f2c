// Running `zarnovm serve` as a child process and talking to it: curl and openssl s_client as
// the real peers, and a raw socket client for what they will not send (malformed heads, bytes
// split at chosen points, trickling, never reading, stalled handshakes).
#ifndef ZARNO_TESTS_BACKEND_SERVE_FIXTURE_H
#define ZARNO_TESTS_BACKEND_SERVE_FIXTURE_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace backend_test {

// Compiled fixtures and tools of this build tree.
std::string build_path(const std::string &name);  // <build>/<name>
std::string app_module();                          // tests/data/backend/app.zarno compiled
std::string data_path(const std::string &name);    // tests/data/backend/<name>

// Writes `text` to `path`, replacing it.
void write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// A shell command's standard output (standard error too when `merge`), and its exit status.
std::string run_shell(const std::string &command, int *status, bool merge = true);

// One `zarnovm serve` child. Standard output and standard error go to files in `dir`.
class serve_process {
public:
    explicit serve_process(std::string dir) : dir_(std::move(dir)) {}
    ~serve_process();
    serve_process(const serve_process &) = delete;
    serve_process &operator=(const serve_process &) = delete;

    // Starts `zarnovm serve <application> --config <config> --ready-file <dir>/ready` plus
    // `extra`, and waits for the ready file. False (with the log kept) when the child ended
    // first or no ready file came within 30 s.
    bool start(const std::string &application, const std::string &config,
               const std::vector<std::string> &extra = {},
               const std::vector<std::string> &environment = {});
    // Starts zarnovm with `words` (after the program name) without waiting for anything.
    bool launch(const std::vector<std::string> &words,
                const std::vector<std::string> &environment = {});
    // The descriptor the next child reads as its standard input (borrowed); /dev/null without.
    void set_stdin(int fd) { stdin_fd_ = fd; }
    // Lowers the child's descriptor limit to `headroom` above the highest descriptor it holds
    // now, so that a few more connections exhaust it; false when that could not be done.
    bool limit_descriptors(int headroom);
    // Lowers the child's address-space limit (RLIMIT_AS) to `headroom` bytes above what it has
    // mapped now; false when that could not be done.
    bool limit_address_space(uint64_t headroom);
    // True while the child has not ended.
    bool alive();
    // Sends `signal` and waits for the exit status (128 + signal when a signal ended it).
    int stop(int signal);
    // Waits up to `seconds` for the child to end by itself; -1 when it did not.
    int wait_exit(int seconds);
    std::string log() const;  // everything written to standard error so far
    std::string out() const;  // standard output
    const std::string &url() const { return url_; }  // the ready file's line, without "\n"
    int port() const { return port_; }
    std::string ready_path() const { return dir_ + "/ready"; }
    pid_t pid() const { return pid_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::string url_;
    int port_ = 0;
};

struct http_reply {
    int status = 0;      // 0 when no response arrived
    int exit_code = 0;   // curl's exit status (0 when the exchange completed)
    std::string head;    // status line and headers, CR LF kept
    std::string body;
    std::string header(const std::string &name) const;  // first value, "" when absent
};

// Splits a raw HTTP/1.1 response.
http_reply parse_reply(const std::string &raw);
// curl -s -i with `arguments` (already quoted for the shell) against `url_path`.
http_reply curl(const std::string &url, const std::string &arguments = "");

// Connects to 127.0.0.1:port and sends `text` one byte at a time with `pause_ms` between bytes
// until the server answers or closes; what it answered.
std::string trickle(int port, const std::string &text, int pause_ms);

// A port that was free a moment ago on 127.0.0.1.
int free_port();
// Waits up to `seconds` for GET <url> to answer at all; true when it did.
bool wait_for_http(const std::string &url, int seconds);

// The raw client: connects to 127.0.0.1:port (-1 on failure).
int connect_to(int port);
// Sends every piece in turn (pausing `pause_ms` between pieces), then reads until the server
// closes or `timeout_ms` passes; the bytes read.
std::string raw_exchange(int port, const std::vector<std::string> &pieces, int pause_ms = 0,
                         int timeout_ms = 10000);
std::string read_until_close(int fd, int timeout_ms);

// The JSON "request_id" value of a body, or "".
std::string request_id_of(const std::string &body);

}  // namespace backend_test

#endif  // ZARNO_TESTS_BACKEND_SERVE_FIXTURE_H
