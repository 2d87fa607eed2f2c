// The watch: one thread beside the pool's, outside its count, asleep until an alert says that
// one of its two rules may apply, or until the time one of them is due.
//
// The cap's rule: every pool thread parked for good, none idle and none can be added (the cap,
// or a thread that could not start), and a job queued for the submit time-out with nothing
// released meanwhile: that job is refused with the cap's message, so that a program whose
// threads outside the pool still run (polling, sleeping, in a timed wait) learns why its task
// never starts.
//
// The deadlock rule: every thread that may act asleep (task_pool_internal.h) for the grace with
// nothing released meanwhile. Nothing can change what they wait for any more, so those waits
// end with the deadlock: first the queued jobs that no thread can take are refused, all of those
// queued by then at once (whoever awaits them goes on), and when that released nobody, every
// wait for good ends. The grace runs from the moment the last thread that could act began to
// wait; idle pool threads, waking to look at their timers or ending, change nothing.
//
// Its verdict on the pool stands while no pool thread moves but those its refusals released
// (ztp_rule_refusing): the threads it found parked for good at the cap still are, or went on
// only from work it refused, so a job queued later can never start either. When every thread is
// asleep again before a pool thread moved otherwise (Main, or tasks whose starts waited for
// room, released by a refusal, started the next tasks and wait for room or for a task again),
// the rule applies at once instead of after another grace: a program with thousands of tasks
// beyond the cap ends after about one grace, not one grace per refill of the queue.
#include <cstdlib>

#include "modules/task_pool/message_slot.h"
#include "modules/task_pool/task_pool_internal.h"

thread_local bool ztp_rule_refusing = false;

namespace {

// Jobs refused in one go, between two looks at the ring.
constexpr size_t kRefusalBatch = 32;

// Every pool thread parked for good at the ceiling, and none of them moved since `pool_moves`
// was read (pool mutex held).
bool pool_stuck_locked(uint64_t pool_moves) {
    return ztp_exhausted_locked() &&
           ztp_pool_moves(ztp_pool.moves.load(std::memory_order_acquire)) == pool_moves;
}

// The releases made while it lives are the deadlock rule's own when `deadlock` is set
// (ztp_rule_refusing): the submitters a refusal gives room and the awaiters it fails.
struct refusal_scope {
    explicit refusal_scope(bool deadlock) {
        ztp_rule_refusing = deadlock;
    }
    ~refusal_scope() {
        ztp_rule_refusing = false;
    }
    refusal_scope(const refusal_scope &) = delete;
    refusal_scope &operator=(const refusal_scope &) = delete;
};

// Refuses queued jobs from the head (pool mutex held, let go while they are refused): those
// stuck for `limit_ns`, counted from when they were queued or from `since_ns`, whichever is
// later. Batch after batch while no pool thread moved since `pool_moves` was read: the waiters
// outside the pool that a refusal releases do not start the clock again for the jobs stuck as
// long. True when it refused any.
bool refuse_locked(uint64_t since_ns, uint64_t now_ns, uint64_t limit_ns, bool deadlock,
                   uint64_t pool_moves) {
    const refusal_scope scope(deadlock);
    bool refused = false;
    for (;;) {
        zarno_task_pool_job *stuck[kRefusalBatch];
        ov_platform_semaphore *rooms[kRefusalBatch];
        size_t taken = 0;
        for (zarno_task_pool_job *job = ztp_head_locked(); job != nullptr && taken < kRefusalBatch;
             job = ztp_head_locked()) {
            const uint64_t from = job->queued_ns > since_ns ? job->queued_ns : since_ns;
            if (from > now_ns || now_ns - from < limit_ns) {
                break;  // queued after `now_ns` (while the mutex was let go), or not long enough
            }
            rooms[taken] = nullptr;
            stuck[taken] = ztp_take_locked(&rooms[taken]);
            taken++;
        }
        if (taken == 0) {
            return refused;
        }
        refused = true;
        char *message = nullptr;
        ztp_refusal_message(&message, deadlock);
        ov_platform_mutex_unlock(ztp_pool.mutex);
        for (size_t i = 0; i < taken; ++i) {
            ov_platform_semaphore_post(rooms[i]);
            if (ztp_take_for_good(stuck[i], ZARNO_TASK_POOL_FREE)) {
                stuck[i]->ops->refuse(stuck[i], deadlock ? ZARNO_TASK_DEADLOCK_CODE : nullptr,
                                      message != nullptr ? message : "");
            }
            ztp_release_job(stuck[i]);
        }
        std::free(message);
        ov_platform_mutex_lock(ztp_pool.mutex);
        if (!pool_stuck_locked(pool_moves)) {
            return true;  // a pool thread runs again and takes what is left
        }
    }
}

// Every thread that may act is asleep, and that is a deadlock: a wait for good, or a queued
// job, waits with them (pool mutex held). Threads that are merely all idle wait for nothing.
bool something_waits_for_good_locked(uint64_t word) {
    return ztp_all_asleep(word) &&
           (ztp_others_asleep(word) != 0 || ztp_pool_asleep(word) > ztp_pool.idle_count ||
            ztp_pending_locked() != 0);
}

// A rule's clock: since when its condition has held with no move in the pool.
struct rule_clock {
    bool running = false;
    uint64_t moves = 0;
    uint64_t since = 0;

    // The condition holds now: the time it has held since, restarted by any move.
    uint64_t hold(uint64_t now, uint64_t moves_now) {
        if (!running || moves_now != moves) {
            running = true;
            moves = moves_now;
            since = now;
        }
        return since;
    }
};

// The deadlock rule's last verdict on a pool stuck at its ceiling: the pool's moves then.
struct verdict {
    bool given = false;
    uint64_t pool_moves = 0;

    bool stands_locked() const {
        return given && pool_stuck_locked(pool_moves);
    }
};

}  // namespace

void *ztp_watch_main(void *) {
    ov_platform_semaphore *alert = ztp_watch_alert_semaphore();
    const uint64_t timeout_ns = ztp_pool.submit_timeout_ms * 1000000u;
    const uint64_t grace_ns = ztp_pool.deadlock_grace_ms * 1000000u;
    rule_clock cap;
    rule_clock deadlock;
    verdict stuck;
    ov_platform_mutex_lock(ztp_pool.mutex);
    while (ztp_pool.watch_stop == 0) {
        const uint64_t now = ov_platform_monotonic_time_ns();
        const uint64_t moves = ztp_pool.moves.load(std::memory_order_acquire);
        const uint64_t pool_moves = ztp_pool_moves(moves);
        uint64_t wake_at = UINT64_MAX;
        if (ztp_pending_locked() != 0 && ztp_exhausted_locked()) {
            if (ztp_pool.start_error != 0 && ztp_pool.live < ztp_pool.max_threads) {
                // Memory may have been freed since the last thread could not start: try once
                // more before anything is refused for it.
                ztp_pool.start_error = 0;
                if (ztp_launch_locked()) {
                    continue;
                }
            }
            const uint64_t since = cap.hold(now, moves);
            if (refuse_locked(since, now, timeout_ns, false, pool_moves)) {
                cap.running = false;
                continue;
            }
            const zarno_task_pool_job *job = ztp_head_locked();
            const uint64_t from = job->queued_ns > since ? job->queued_ns : since;
            wake_at = from + timeout_ns;
        } else {
            cap.running = false;
        }
        if (something_waits_for_good_locked(ztp_threads.load())) {
            const uint64_t due =
                stuck.stands_locked() ? now : deadlock.hold(now, moves) + grace_ns;
            if (now >= due) {
                deadlock.running = false;
                if (ztp_pending_locked() != 0 && !ztp_ceiling_locked() && ztp_launch_locked()) {
                    continue;  // a thread for the queued jobs after all
                }
                if (ztp_pending_locked() != 0) {
                    stuck.given = ztp_exhausted_locked();
                    stuck.pool_moves = pool_moves;
                    if (refuse_locked(0, now, 0, true, pool_moves)) {
                        continue;
                    }
                }
                ov_platform_mutex_unlock(ztp_pool.mutex);
                (void)ztp_end_waits_for_good();
                ov_platform_mutex_lock(ztp_pool.mutex);
                continue;
            }
            wake_at = due < wake_at ? due : wake_at;
        } else {
            deadlock.running = false;
        }
        ov_platform_mutex_unlock(ztp_pool.mutex);
        if (wake_at == UINT64_MAX) {
            ov_platform_semaphore_wait(alert);
        } else {
            (void)ov_platform_semaphore_wait_until(alert, wake_at);
        }
        ov_platform_mutex_lock(ztp_pool.mutex);
    }
    ov_platform_mutex_unlock(ztp_pool.mutex);
    return nullptr;
}
