// Runs a printer against an in-memory stream and returns what it wrote, so that
// tests compare printed forms byte for byte.
#ifndef ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H
#define ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H

#include <stdio.h>

#include <functional>
#include <string>

std::string capture_stream(const std::function<void(FILE *)> &print);

#endif  // ZARNO_TESTS_RUNTIME_CAPTURE_STREAM_H
