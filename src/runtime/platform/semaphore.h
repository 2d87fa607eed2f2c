// Counting semaphores, for handing a thread its turn: a post lets one wait pass.
//
// A post that nobody waits for costs no system call, and a thread woken by a post holds no lock
// it would have to give back, so a hand-off through a semaphore costs one wake-up and no more.
// (A condition variable hands its woken thread the mutex marked contended: the next unlock
// makes a system call even when nobody waits for the mutex.)
#ifndef ZARNO_RUNTIME_SEMAPHORE_H
#define ZARNO_RUNTIME_SEMAPHORE_H

#include <stdint.h>

typedef struct ov_platform_semaphore ov_platform_semaphore;

ov_platform_semaphore *ov_platform_semaphore_create(void);             // count 0; NULL on failure
void ov_platform_semaphore_destroy(ov_platform_semaphore *semaphore);  // NULL ignored
void ov_platform_semaphore_post(ov_platform_semaphore *semaphore);     // NULL ignored
// Waits until a post can be taken. Does nothing when NULL.
void ov_platform_semaphore_wait(ov_platform_semaphore *semaphore);
// Waits until a post can be taken or the monotonic clock (ov_platform_monotonic_time_ns)
// reaches `deadline_ns`: true when one was taken, false at the deadline, on an error or for
// NULL.
[[nodiscard]] bool ov_platform_semaphore_wait_until(ov_platform_semaphore *semaphore,
                                                    uint64_t deadline_ns);

#endif  // ZARNO_RUNTIME_SEMAPHORE_H
