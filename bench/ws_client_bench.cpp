// Messages per second through the WebSocket client: COUNT texts of SIZE bytes sent to an echo
// server and their echoes received, with up to the send queue's limit in flight. Run by
// bench/ws_client beside a node ws client doing the same; not a test, nothing is asserted.
//
//   ws_client_bench URL [COUNT [SIZE]]   prints "<messages per second>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "network/websocket/websocket.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

bool invoke(ov_execution_context *context, ov_value *ws, const char *method, ov_value *args,
            uint64_t count, ov_value *out, std::string *message) {
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    const bool ok = zarno_websocket_invoke(context, ws, method, args, count, out, &error);
    if (!ok && message != nullptr) {
        *message = error.code;
    }
    zarno_websocket_error_free(&error);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_client_bench URL [COUNT [SIZE]]\n");
        return 2;
    }
    const long count = argc > 2 ? std::atol(argv[2]) : 100000;
    const size_t size = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 32;
    ov_status status = OV_STATUS_OK;
    ov_runtime *runtime = ov_runtime_create(nullptr, &status);
    ov_execution_context *context = ov_execution_context_create(runtime, &status);
    if (ov_execution_context_enter(context) != OV_STATUS_OK) {
        return 1;
    }
    zarno_websocket_spec spec;
    zarno_websocket_spec_init(&spec);
    spec.id = "bench";
    spec.url = argv[1];
    spec.queue_limit = 4096;
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    ov_value ws = zarno_websocket_create(context, &spec, &error);
    zarno_websocket_error_free(&error);
    ov_value result = ov_value_null();
    std::string failure;
    if (!invoke(context, &ws, "Connect", nullptr, 0, &result, &failure)) {
        std::fprintf(stderr, "ws_client_bench: Connect failed (%s)\n", failure.c_str());
        return 1;
    }
    ov_value_release(&result);
    ov_value text = ov_value_string(std::string(size, 'x').c_str());
    ov_value wait = ov_value_integer(5000);
    long sent = 0;
    long received = 0;
    const auto start = std::chrono::steady_clock::now();
    while (received < count) {
        while (sent < count && sent - received < 2048) {
            if (!invoke(context, &ws, "SendText", &text, 1, &result, &failure)) {
                break;  // the send queue is full: take echoes first
            }
            ov_value_release(&result);
            ++sent;
        }
        if (!invoke(context, &ws, "ReceiveText", &wait, 1, &result, &failure) ||
            result.kind == OV_VALUE_NULL) {
            std::fprintf(stderr, "ws_client_bench: no echo after %ld messages\n", received);
            return 1;
        }
        ov_value_release(&result);
        ++received;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.0f\n", static_cast<double>(count) / seconds);
    ov_value_release(&text);
    (void)invoke(context, &ws, "Close", nullptr, 0, &result, nullptr);
    ov_value_release(&result);
    ov_value_release(&ws);
    (void)ov_execution_context_leave(context);
    ov_execution_context_destroy(context);
    return ov_runtime_destroy(runtime) == OV_STATUS_OK ? 0 : 1;
}
