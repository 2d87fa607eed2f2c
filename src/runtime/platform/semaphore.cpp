// Counting semaphores over POSIX semaphores. An interrupted wait is resumed: the deadline is
// absolute, so a resumed wait waits only for what remains.
#include "runtime/platform/semaphore.h"

#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <new>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// The thread sanitizer knows sem_post and sem_wait but not sem_clockwait: a post taken through
// the latter must still order what its poster did before it.
void note_taken(sem_t *native) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(native);
#else
    (void)native;
#endif
}

}  // namespace

struct ov_platform_semaphore {
    sem_t native;
};

ov_platform_semaphore *ov_platform_semaphore_create(void) {
    auto *semaphore = new (std::nothrow) ov_platform_semaphore;
    if (semaphore != nullptr && sem_init(&semaphore->native, 0, 0) != 0) {
        delete semaphore;
        return nullptr;
    }
    return semaphore;
}

void ov_platform_semaphore_destroy(ov_platform_semaphore *semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    sem_destroy(&semaphore->native);
    delete semaphore;
}

void ov_platform_semaphore_post(ov_platform_semaphore *semaphore) {
    if (semaphore != nullptr) {
        sem_post(&semaphore->native);
    }
}

void ov_platform_semaphore_wait(ov_platform_semaphore *semaphore) {
    if (semaphore == nullptr) {
        return;
    }
    while (sem_wait(&semaphore->native) != 0 && errno == EINTR) {
    }
}

bool ov_platform_semaphore_wait_until(ov_platform_semaphore *semaphore, uint64_t deadline_ns) {
    if (semaphore == nullptr) {
        return false;
    }
    struct timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
    deadline.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
    for (;;) {
        if (sem_clockwait(&semaphore->native, CLOCK_MONOTONIC, &deadline) == 0) {
            note_taken(&semaphore->native);
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
