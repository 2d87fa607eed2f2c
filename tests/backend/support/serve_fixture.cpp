/*
 * Starts a server process for a test, follows it until it ends, and exchanges HTTP with it through
 * curl or plain sockets. A launch sends the child's output to two files and records its pid;
 * start() then polls the ready file, which supplies the URL and port for the requests. The pid is
 * the state the process methods share: it is positive only while a child is still to be reaped, so
 * launch must come first and one object follows one child at a time. Replies from curl and from
 * sockets go through the same parser, which the socket reader also uses to tell when a response is
 * complete.
 */
#include "backend/support/serve_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/support/descriptor_limit.h"

extern char **environ;

namespace backend_test {

namespace {

// Follows the shell's convention, so a child ended by SIGKILL (9) gives 137. Any other state gives
// -1.
int decode_status(int raw) {
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return -1;
}

bool starts_with(const std::string &text, const std::string &prefix) {
    // A text shorter than the prefix compares unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string build_path(const std::string &name) {
    return std::string(ZARNO_BUILD_DIR) + "/" + name;
}

std::string app_module() {
    return build_path("tests/backend/app.zbc");
}

std::string data_path(const std::string &name) {
    return std::string(ZARNO_TEST_DATA) + "/backend/" + name;
}

void write_file(const std::string &path, const std::string &text) {
    // The temporary stream closes at the end of the statement, so the text is on file before a
    // child is started to read it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as "", which start() relies on while the ready file does not
// exist yet.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string run_shell(const std::string &command, int *status, bool merge) {
    std::string full = command + (merge ? " 2>&1" : "");
    FILE *pipe = popen(full.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        *status = -1;
        return output;
    }
    char chunk[4096];
    size_t got;
    // Reads to the end before pclose, which would otherwise close the pipe on a command still
    // writing. Appending by count keeps zero bytes in the output.
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    *status = decode_status(pclose(pipe));
    return output;
}

// Covers a test that leaves early on a failed ASSERT: the child is killed and reaped, so neither a
// server nor a zombie outlives the object.
serve_process::~serve_process() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw = 0;
        waitpid(pid_, &raw, 0);
    }
}

// Overwrites pid_, so an earlier child must have been stopped or waited for before the next
// launch.
bool serve_process::launch(const std::vector<std::string> &arguments,
                           const std::vector<std::string> &environment) {
    std::vector<std::string> words = {build_path("zarnovm")};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // argv points into the strings of `words`, so that vector must not grow or change from here
    // until the spawn; the same holds for env_texts and envp.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts;
    // Drops the caller's own ZARNO_ and ORVEL_ settings, so that the child sees just those the
    // test passes in `environment`.
    for (char **p = environ; *p != nullptr; ++p) {
        if (!starts_with(*p, "ZARNO_") && !starts_with(*p, "ORVEL_"))
            env_texts.push_back(*p);
    }
    env_texts.insert(env_texts.end(), environment.begin(), environment.end());
    std::vector<char *> envp;
    for (std::string &entry : env_texts)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd_ >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdin_fd_, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out_path = dir_ + "/out.txt";
    std::string err_path = dir_ + "/err.txt";
    // O_TRUNC empties both files at each launch, so after a second start log() and out() show the
    // second child alone.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn leaves the pid unspecified on failure; -1 keeps the other methods from
    // signalling or awaiting a stranger.
    if (spawned != 0)
        pid_ = -1;
    return spawned == 0;
}

bool serve_process::limit_descriptors(int headroom) {
    return pid_ > 0 && zt::limit_descriptors(pid_, headroom);
}

bool serve_process::limit_address_space(uint64_t headroom) {
    if (pid_ <= 0)
        return false;
    std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
    unsigned long long pages = 0;
    if (!(statm >> pages))
        return false;
    // The first field of statm is the mapped size in pages. With 5000 pages of 4096 bytes and a
    // headroom of 1048576, the limit is 20480000 + 1048576 = 21528576 bytes.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         static_cast<rlim_t>(headroom);
    const struct rlimit values = {limit, limit};
    return prlimit(pid_, RLIMIT_AS, &values, nullptr) == 0;
}

// Finding the child ended also reaps it and drops its status, so a later stop() or wait_exit()
// returns -1.
bool serve_process::alive() {
    int raw = 0;
    if (pid_ <= 0)
        return false;
    if (waitpid(pid_, &raw, WNOHANG) != pid_)
        return true;
    pid_ = -1;
    return false;
}

// No ready file may be left in the directory by an earlier child: its complete line would be
// accepted at the first look.
bool serve_process::start(const std::string &application, const std::string &config,
                          const std::vector<std::string> &extra,
                          const std::vector<std::string> &environment) {
    std::vector<std::string> words = {"serve", application, "--config", config, "--ready-file",
                                      ready_path()};
    words.insert(words.end(), extra.begin(), extra.end());
    if (!launch(words, environment))
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string line = read_file(ready_path());
        // The closing newline marks the line as complete; a file caught half written is read again
        // 20 ms later.
        if (!line.empty() && line.back() == '\n') {
            url_ = line.substr(0, line.size() - 1);
            port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
            return true;
        }
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout the child still runs and pid_ is kept, so stop() or the destructor can end it.
    return false;
}

// The wait has no time limit, so `signal` must be one that ends the child.
int serve_process::stop(int signal) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, signal);
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    return decode_status(raw);
}

// A timeout leaves pid_ set, so the child can still be stopped afterwards.
int serve_process::wait_exit(int seconds) {
    if (pid_ <= 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int raw = 0;
        if (waitpid(pid_, &raw, WNOHANG) == pid_) {
            pid_ = -1;
            return decode_status(raw);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

std::string serve_process::log() const {
    return read_file(dir_ + "/err.txt");
}

std::string serve_process::out() const {
    return read_file(dir_ + "/out.txt");
}

std::string http_reply::header(const std::string &name) const {
    size_t at = 0;
    // Searching for a line break first skips the status line. In "HTTP/1.1 200 OK\r\nA: 1\r\n" the
    // break is at 15, the name starts at 17, the colon is at 18 and the value is the one character
    // at 20.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
        at += 2;
        size_t colon = head.find(':', at);
        size_t end = head.find("\r\n", at);
        // A colon beyond the line's end belongs to a later line, so a line without a colon is
        // passed over.
        if (colon == std::string::npos || end == std::string::npos || colon > end)
            continue;
        std::string key = head.substr(at, colon - at);
        if (strcasecmp(key.c_str(), name.c_str()) == 0) {
            size_t value = colon + 1;
            while (value < end && head[value] == ' ')
                ++value;
            return head.substr(value, end - value);
        }
    }
    return "";
}

// An incomplete head or a text that is not HTTP gives the default reply, whose status 0 the
// callers read as no answer yet.
http_reply parse_reply(const std::string &raw) {
    http_reply reply;
    size_t end = raw.find("\r\n\r\n");
    if (!starts_with(raw, "HTTP/") || end == std::string::npos)
        return reply;
    // Keeps the line break of the last header, since header() needs one to find where a value
    // ends.
    reply.head = raw.substr(0, end + 2);
    reply.body = raw.substr(end + 4);
    reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
    return reply;
}

http_reply curl(const std::string &url, const std::string &arguments) {
    // No test measures how long an answer takes, and a request the service works on for long
    // (a large body under the sanitizers on a loaded machine) holds up the next ones behind it:
    // curl waits as long as a test may run.
    int status = 0;
    // The empty Expect header stops curl from asking for an interim 100 response, whose head
    // parse_reply would take for the final one. Standard error stays out of the text, which must
    // begin with "HTTP/". The URL goes between single quotes and so must contain none.
    std::string raw = run_shell("curl -s -i --max-time 280 -H 'Expect:' " + arguments + " '" +
                                    url + "'",
                                &status, false);
    http_reply reply = parse_reply(raw);
    reply.exit_code = status;
    return reply;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    // The port is left at 0, which makes the kernel choose one; getsockname then reads the choice.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool wait_for_http(const std::string &url, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // An error status such as 404 counts as an answer too. The deadline is checked between
        // attempts, so one slow curl can run past it.
        if (curl(url).status != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_until_close(int fd, int timeout_ms) {
    std::string result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is worked out again for each poll, so data arriving in small bits cannot
        // extend the total wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            break;
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, (int)left) <= 0)
            break;
        char chunk[4096];
        ssize_t got = recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        result.append(chunk, (size_t)got);
        // A whole response read: a client that knows its length stops here, as curl does.
        http_reply reply = parse_reply(result);
        std::string length = reply.header("Content-Length");
        // Without this a connection the server keeps open would hold the reader until the timeout.
        // A response with no Content-Length is read until the close or the deadline.
        if (reply.status != 0 && !length.empty() &&
            reply.body.size() >= (size_t)std::atoll(length.c_str()))
            break;
    }
    return result;
}

std::string raw_exchange(int port, const std::vector<std::string> &pieces, int pause_ms,
                         int timeout_ms) {
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0 && pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test program. The read below still runs, as the server may have answered before
        // closing.
        if (send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0)
            break;
    }
    std::string result = read_until_close(fd, timeout_ms);
    close(fd);
    return result;
}

std::string trickle(int port, const std::string &text, int pause_ms) {
    int fd = connect_to(port);
    if (fd < 0)
        return "";
    for (char c : text) {
        if (send(fd, &c, 1, MSG_NOSIGNAL) != 1)
            break;
        // The poll is both the pause and the check: it waits pause_ms when nothing comes, and
        // returns at once when an answer or a close makes the socket readable.
        pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, pause_ms) > 0)
            break;
    }
    std::string result = read_until_close(fd, 10000);
    close(fd);
    return result;
}

std::string request_id_of(const std::string &body) {
    // Matches compact JSON with no space after the colon: {"request_id":"ab12"} gives ab12.
    const std::string key = "\"request_id\":\"";
    size_t at = body.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    return body.substr(at, body.find('"', at) - at);
}

}  // namespace backend_test
