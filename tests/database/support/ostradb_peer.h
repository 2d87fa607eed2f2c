// A loopback peer that speaks the OstraDB frames, plain or in TLS: it checks the login, answers
// ping and "USE name;", runs received SQL on an in-memory SQLite database and answers in one of
// the response shapes, or sends scripted replies (any body, a bad length, a close mid-frame).
// OstraDB has no public server, so the tests need this one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

class ostradb_peer {
public:
    enum class shape { map_rows, array_rows, results_list, last_result };

    struct scripted {
        enum class kind { body, length_only, close_mid_frame } what = kind::body;
        std::string body;     // the JSON text to send (kind::body)
        uint32_t length = 0;  // the length word to send (kind::length_only)
    };

    // TLS when `cert` and `key` are given.
    ostradb_peer(std::string username, std::string password, std::string cert = "",
                 std::string key = "");
    ~ostradb_peer();

    uint16_t port() const { return port_; }
    void set_shape(shape s) { shape_ = s; }
    void script(scripted reply);          // answers the next request instead of the usual handling
    std::vector<std::string> requests();  // every request body received, in order
    int connections() const { return connections_; }
    std::string current_database();

private:
    void serve();
    void serve_connection(int fd);
    std::string handle(const std::string &request);
    std::string run_sql(const std::string &sql);

    std::string username_, password_, cert_, key_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<shape> shape_{shape::map_rows};
    std::mutex mutex_;
    std::deque<scripted> script_;
    std::vector<std::string> requests_;
    std::string database_;
    bool logged_in_ = false;
    sqlite3 *db_ = nullptr;
    std::thread thread_;
};
