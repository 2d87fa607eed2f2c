// Mutexes, condition variables and threads over POSIX threads.
//
// Mutexes are of the error-checking type: a thread that locks one twice gets
// EDEADLK instead of hanging, which turns a re-entrancy bug into a visible
// error. Condition variables wait on CLOCK_MONOTONIC with absolute deadlines,
// so a retried wait keeps the original deadline and a wall-clock jump has no
// effect.
#include "runtime/platform/platform.h"

#include <pthread.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>

// Wraps POSIX mutexes, condition variables and threads in heap objects that callers hold by
// pointer. The create functions return null on failure and release what they had built so far; the
// destroy functions accept null. Timed waits turn a relative delay into a monotonic deadline,
// which works because the condition is created on that same clock. A new thread gets its entry
// function and user pointer through a small heap record that it frees itself, and its handle
// remembers a join so that destroy knows whether to detach.
struct ov_platform_mutex {
    pthread_mutex_t native;
};

struct ov_platform_condition {
    pthread_cond_t native;
};

struct ov_platform_thread {
    pthread_t native;
    // Set after a successful pthread_join; from then on the pthread_t must not be joined or
    // detached again.
    bool joined;
};

namespace {

struct thread_start {
    ov_thread_main main;
    void *user;
};

// The record is copied to locals and freed before main runs, so it does not leak if main ends the
// thread through pthread_exit. The value main returns is the one a join hands out.
void *thread_trampoline(void *argument) {
    auto *start = static_cast<thread_start *>(argument);
    ov_thread_main main = start->main;
    void *user = start->user;
    delete start;
    return main(user);
}

// now + ms on the monotonic clock; saturates instead of overflowing time_t.
bool monotonic_deadline(uint64_t ms, struct timespec *deadline) {
    if (clock_gettime(CLOCK_MONOTONIC, deadline) != 0) {
        return false;
    }
    const uint64_t max_seconds = static_cast<uint64_t>(INT64_MAX) / 2;
    uint64_t seconds = ms / 1000u;
    long nanoseconds = deadline->tv_nsec + static_cast<long>((ms % 1000u) * 1000000u);
    // tv_nsec must stay below one second. At 10.7 s on the clock with ms = 2500, 700 + 500 million
    // gives 1200 million: 200 million stay, seconds goes from 2 to 3, and the deadline is 13.2 s.
    if (nanoseconds >= 1000000000L) {
        nanoseconds -= 1000000000L;
        seconds += 1;
    }
    // Tested by subtraction, because adding first could overflow the very sum being checked.
    if (seconds > max_seconds - static_cast<uint64_t>(deadline->tv_sec)) {
        deadline->tv_sec = static_cast<time_t>(max_seconds);
    } else {
        deadline->tv_sec += static_cast<time_t>(seconds);
    }
    deadline->tv_nsec = nanoseconds;
    return true;
}

}  // namespace

ov_platform_mutex *ov_platform_mutex_create(void) {
    auto *mutex = new (std::nothrow) ov_platform_mutex;
    if (mutex == nullptr) {
        return nullptr;
    }
    pthread_mutexattr_t attributes;
    bool ok = pthread_mutexattr_init(&attributes) == 0;
    if (ok) {
        // The type has to be in the attributes before the mutex is initialised from them;
        // afterwards they can be destroyed without affecting the mutex.
        ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
             pthread_mutex_init(&mutex->native, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!ok) {
        delete mutex;
        return nullptr;
    }
    return mutex;
}

// The mutex must be unlocked and no longer in use by another thread or a waiting condition.
void ov_platform_mutex_destroy(ov_platform_mutex *mutex) {
    if (mutex == nullptr) {
        return;
    }
    pthread_mutex_destroy(&mutex->native);
    delete mutex;
}

int ov_platform_mutex_lock(ov_platform_mutex *mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_lock(&mutex->native);
}

// The result is an error number, 0 on success. With the error-checking type, a thread that does
// not hold the lock gets EPERM and the mutex stays as it was.
int ov_platform_mutex_unlock(ov_platform_mutex *mutex) {
    return mutex == nullptr ? EINVAL : pthread_mutex_unlock(&mutex->native);
}

ov_platform_condition *ov_platform_condition_create(void) {
    auto *condition = new (std::nothrow) ov_platform_condition;
    if (condition == nullptr) {
        return nullptr;
    }
    pthread_condattr_t attributes;
    bool ok = pthread_condattr_init(&attributes) == 0;
    if (ok) {
        // Without this clock setting pthread_cond_timedwait would compare the monotonic deadline
        // with the wall clock, and time-outs would be meaningless.
        ok = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
             pthread_cond_init(&condition->native, &attributes) == 0;
        pthread_condattr_destroy(&attributes);
    }
    if (!ok) {
        delete condition;
        return nullptr;
    }
    return condition;
}

void ov_platform_condition_destroy(ov_platform_condition *condition) {
    if (condition == nullptr) {
        return;
    }
    pthread_cond_destroy(&condition->native);
    delete condition;
}

// The caller must hold the mutex; it is released during the sleep and held again on return.
// Wake-ups can be spurious, so the awaited state has to be tested in a loop around this call.
void ov_platform_condition_wait(ov_platform_condition *condition, ov_platform_mutex *mutex) {
    if (condition == nullptr || mutex == nullptr) {
        return;
    }
    pthread_cond_wait(&condition->native, &mutex->native);
}

// True means a wake-up, possibly a spurious one. False covers a time-out as well as null
// arguments, a delay of 2^63 ms or more and any other error, so the caller should test its own
// state again either way.
bool ov_platform_condition_wait_ms(ov_platform_condition *condition, ov_platform_mutex *mutex,
                                   uint64_t ms) {
    if (condition == nullptr || mutex == nullptr || (ms >> 63) != 0) {
        return false;
    }
    struct timespec deadline {};
    if (!monotonic_deadline(ms, &deadline)) {
        return false;
    }
    int result = 0;
    do {
        // The deadline is absolute: a retry after an interruption waits only
        // for what remains.
        result = pthread_cond_timedwait(&condition->native, &mutex->native, &deadline);
    } while (result == EINTR);
    return result == 0;
}

void ov_platform_condition_signal(ov_platform_condition *condition) {
    if (condition != nullptr) {
        pthread_cond_signal(&condition->native);
    }
}

void ov_platform_condition_broadcast(ov_platform_condition *condition) {
    if (condition != nullptr) {
        pthread_cond_broadcast(&condition->native);
    }
}

ov_platform_thread *ov_platform_thread_create(ov_thread_main main, void *user) {
    return ov_platform_thread_create_with_stack(main, user, 0);
}

ov_platform_thread *ov_platform_thread_create_with_stack(ov_thread_main main, void *user,
                                                         size_t stack_bytes) {
    if (main == nullptr) {
        return nullptr;
    }
    pthread_attr_t attributes;
    pthread_attr_t *chosen = nullptr;
    if (stack_bytes != 0) {
        if (pthread_attr_init(&attributes) != 0) {
            return nullptr;
        }
        // A smaller request is raised to the system minimum, since pthread_attr_setstacksize
        // rejects anything below it.
        if (stack_bytes < static_cast<size_t>(PTHREAD_STACK_MIN)) {
            stack_bytes = static_cast<size_t>(PTHREAD_STACK_MIN);
        }
        if (pthread_attr_setstacksize(&attributes, stack_bytes) != 0) {
            pthread_attr_destroy(&attributes);
            errno = EINVAL;
            return nullptr;
        }
        chosen = &attributes;
    }
    auto *thread = new (std::nothrow) ov_platform_thread{};
    auto *start = new (std::nothrow) thread_start{main, user};
    // Either allocation may have failed alone; deleting the null one does nothing.
    if (thread == nullptr || start == nullptr) {
        delete thread;
        delete start;
        if (chosen != nullptr) {
            pthread_attr_destroy(chosen);
        }
        return nullptr;
    }
    int result = pthread_create(&thread->native, chosen, thread_trampoline, start);
    if (chosen != nullptr) {
        pthread_attr_destroy(chosen);
    }
    // No thread was started, so the trampoline will not free the record and it is still owned
    // here. After a success it belongs to the new thread and must not be touched.
    if (result != 0) {
        delete start;
        delete thread;
        errno = result;
        return nullptr;
    }
    return thread;
}

// Waits for the thread to end but keeps the handle, which still needs a destroy. A second join
// returns false without reaching pthread_join; a failed one leaves joined unset, so destroy will
// detach.
bool ov_platform_thread_join(ov_platform_thread *thread, void **result_out) {
    if (thread == nullptr || thread->joined) {
        return false;
    }
    void *result = nullptr;
    if (pthread_join(thread->native, &result) != 0) {
        return false;
    }
    thread->joined = true;
    if (result_out != nullptr) {
        *result_out = result;
    }
    return true;
}

void ov_platform_thread_destroy(ov_platform_thread *thread) {
    if (thread == nullptr) {
        return;
    }
    // Detaching lets the system reclaim the thread when it ends. Destroy does not wait for it, so
    // whatever the user pointer refers to may still be in use afterwards.
    if (!thread->joined) {
        pthread_detach(thread->native);
    }
    delete thread;
}
