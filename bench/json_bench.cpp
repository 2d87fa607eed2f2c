// Times the JSON codec on one document: decoding its text into values (and releasing them) and
// encoding the decoded value back to text. Each direction runs a number of rounds; the median
// round is reported, so that one slow round (page faults, a busy neighbour) does not decide.
//   json_bench FILE [ROUNDS]
// Output, one line per direction: "decode <median seconds> <bytes>", "encode ...".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/json.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: json_bench FILE [ROUNDS]\n");
        return 2;
    }
    int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    if (rounds < 1) {
        rounds = 1;
    }
    size_t length = 0;
    char *text = ov_read_file(argv[1], &length);
    if (text == nullptr) {
        return 1;
    }

    ov_status status = OV_STATUS_OK;
    ov_runtime *runtime = ov_runtime_create(nullptr, &status);
    ov_execution_context *context = ov_execution_context_create(runtime, &status);
    if (runtime == nullptr || context == nullptr ||
        ov_execution_context_enter(context) != OV_STATUS_OK) {
        std::fprintf(stderr, "json_bench: cannot set up a runtime\n");
        return 1;
    }

    std::vector<double> decode_times;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        ov_value value;
        char *error = nullptr;
        if (!ov_json_decode_value(text, &value, &error)) {
            std::fprintf(stderr, "json_bench: %s\n", error);
            return 1;
        }
        ov_value_release(&value);
        decode_times.push_back(seconds_since(start));
    }

    ov_value document;
    if (!ov_json_decode_value(text, &document, nullptr)) {
        return 1;
    }
    std::vector<double> encode_times;
    size_t encoded_length = 0;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        char *out = nullptr;
        if (!ov_json_encode_value(&document, &out, nullptr)) {
            return 1;
        }
        encoded_length = std::strlen(out);
        std::free(out);
        encode_times.push_back(seconds_since(start));
    }
    ov_value_release(&document);

    std::printf("decode %.9f %zu\n", median(decode_times), length);
    std::printf("encode %.9f %zu\n", median(encode_times), encoded_length);
    std::free(text);
    (void)ov_execution_context_leave(context);
    ov_execution_context_destroy(context);
    return ov_runtime_destroy(runtime) == OV_STATUS_OK ? 0 : 1;
}
