// Replays every file of a corpus folder through a fuzz target, so that each
// committed finding keeps being checked by the ordinary test run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    std::error_code ec;
    size_t count = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(argv[1], ec)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
        ++count;
    }
    if (ec) {
        std::fprintf(stderr, "replay: cannot read %s: %s\n", argv[1], ec.message().c_str());
        return 1;
    }
    std::printf("replayed %zu inputs\n", count);
    // Also feed the empty input, which every reader must refuse calmly.
    LLVMFuzzerTestOneInput(nullptr, 0);
    return 0;
}
