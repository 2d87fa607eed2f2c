// The `serve` command's place until the backend service is part of the build.
#include "backend/backend_services.h"

#include <cstdio>

int32_t zarno_backend_cli_main(int32_t, const char *const *) {
    std::fputs("zarnovm serve: the backend service is not part of this build\n", stderr);
    return 1;
}
