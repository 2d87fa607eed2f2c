/*
 * Lets a printer write to a memory stream, closes it to settle buffer and size, then copies and
 * frees.
 */
#include "runtime/support/capture_stream.h"

#include <stdlib.h>

std::string capture_stream(const std::function<void(FILE *)> &print) {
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
