// Runs a printer against an in-memory stream and returns what it wrote, so that
// tests compare printed forms byte for byte. Inline, so that every test folder
// can use it without building the runtime tests' support files.
#ifndef ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H
#define ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H

#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>

inline std::string capture_stream(const std::function<void(FILE *)> &print) {
    char *data = nullptr;
    size_t size = 0;
    FILE *stream = open_memstream(&data, &size);
    if (stream == nullptr) {
        return "<open_memstream failed>";
    }
    print(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

#endif  // ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H
