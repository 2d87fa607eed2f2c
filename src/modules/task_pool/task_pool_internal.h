// The pool's private header: its static record, the counts the waits and the watch share, and
// the functions its three files call in each other (task_pool.cpp the threads, the ring and
// submitting; task_pool_wait.cpp the waits and the deadlock rule's bookkeeping;
// task_pool_watch.cpp the watch).
//
// Invariants: the pool mutex guards the ring (slots, head, tail, count, holes, promised), the
// thread records with their idle and free stacks, the list of submitters waiting for room, the
// last failed thread start and the stopping flags. It is never held while a job runs or is
// released, and never taken while another module's lock is held (waiters let go of their
// object's lock before they tell the pool they block). The counts below are atomic words that
// whoever wakes a waiter gives back at once, without the pool mutex, so that a released thread
// is never taken for a blocked one.
//
// The deadlock rule's word, `ztp_threads`: the threads that may act on what the program's
// threads share, and those of them that cannot act (a pool thread idle with nothing queued, or
// any of them parked in a wait for good: a CHANNEL, MUTEX or AWAIT wait without a time-out, or
// a start waiting for room in the queue). It counts in two halves: the threads outside the pool
// (each from its first task or synchronization object until it ends) and the pool's own. One
// word, so that a wait or a wake-up changes it once, and whoever makes every thread asleep sees
// it in the value it wrote and alerts the watch.
#pragma once

#include <atomic>
#include <cstdint>

#include "modules/task_pool/task_pool.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/semaphore.h"

// One record per thread the pool may run at once.
struct ztp_pool_thread {
    ov_platform_thread *handle;  // an ended thread's stays until the record is reused or joined
    // Its idle wait: a semaphore, not a condition on the pool mutex, so that the woken thread
    // neither waits for the mutex its waker still holds nor finds it marked contended (a
    // futile wake-up call on its next unlock). A post that comes after the thread stopped
    // waiting only makes its next wait go round once more. Made with the record's first thread.
    ov_platform_semaphore *wake;
    // Where the thread is while on the idle stack (kZtpIdle*): set by the thread as it goes idle
    // and by the one that pops it (pool mutex), swapped by the thread itself, without the mutex,
    // when its spin ends and it goes to sleep. Only a thread asleep needs its semaphore posted.
    std::atomic<uint8_t> idle_state;
};

// The idle states of a pool thread.
inline constexpr uint8_t kZtpIdleAwake = 0;   // spinning for a job before it sleeps
inline constexpr uint8_t kZtpIdleAsleep = 1;  // waits on its semaphore (or is about to)
inline constexpr uint8_t kZtpIdleWoken = 2;   // popped for a job: runs again

struct ztp_pool_record {
    std::atomic<uint32_t> state;
    ov_platform_mutex *mutex;
    zarno_task_pool_wait_list space;  // submitters waiting for room
    ztp_pool_thread *threads;         // max_threads records
    uint32_t *idle;                   // records of idle threads, the latest on top
    uint64_t idle_count;
    uint32_t *free_records;           // records no live thread uses
    uint64_t free_count;
    uint64_t worker_count;
    uint64_t max_threads;
    uint64_t live;  // also the pool's half of ztp_threads, which waits read without the mutex
    uint64_t peak;
    // Pool threads in a managed wait (timed or not): their places go to spares.
    std::atomic<uint64_t> blocked;
    // Jobs are queued and no thread can be added (kept under the pool mutex, read by waits
    // without it): a pool thread that parks for good then may be the last one the cap's rule
    // waits for.
    std::atomic<bool> starving;
    // Rises whenever a waiter is released, an idle thread is popped for a job or a thread
    // starts: the watch's sign that the program moved. Idle threads that wake to look at their
    // timer, or end, do not move it: they could act only on a job, and a job is queued by a
    // thread that moves. Its high half counts the moves of the pool's own threads alone
    // (kZtpPoolMove, ztp_pool_moves), less those the deadlock rule's refusals released: while
    // that stays put, every pool thread the rule found parked for good still is, or was released
    // only into work the rule refused, whatever the threads outside did meanwhile.
    std::atomic<uint64_t> moves;
    std::atomic<uint64_t> runs;  // jobs running now, nested ones included
    int start_error;  // errno of the last thread that could not start; 0 once a thread ended
    zarno_task_pool_job **ring;
    uint64_t capacity;
    uint64_t head;
    uint64_t tail;
    uint64_t count;  // entries between head and tail, holes included
    uint64_t holes;
    // Slots kept for submitters woken for room and not back yet. A slot that frees while
    // submitters wait goes to the one waiting longest, and a submitter that did not wait takes
    // only a slot nobody was promised: else a woken submitter, slower to run than threads that
    // are running, could find every freed slot taken by newcomers until its time-out passed,
    // while the queue drained all along (a busy machine did that to a program of 300 tasks that
    // each start 100).
    uint64_t promised;
    uint64_t submit_timeout_ms;
    uint64_t deadlock_grace_ms;
    uint8_t stopping;
    ov_platform_thread *watch;
    uint8_t watch_stop;
};

// Trivially destructible: a pool thread that ends the process must not find it torn down.
extern ztp_pool_record ztp_pool;

// The deadlock rule's word (above): four counts, the pool's wide enough for its cap.
//   bits  0-18  threads outside the pool asleep     bits 38-50  pool threads asleep
//   bits 19-37  threads outside the pool             bits 51-63  pool threads alive
extern std::atomic<uint64_t> ztp_threads;
inline constexpr uint64_t kZtpOtherAsleep = uint64_t{1};
inline constexpr uint64_t kZtpOther = uint64_t{1} << 19;
inline constexpr uint64_t kZtpPoolAsleep = uint64_t{1} << 38;
inline constexpr uint64_t kZtpPoolLive = uint64_t{1} << 51;
inline uint64_t ztp_others_asleep(uint64_t word) {
    return word & 0x7ffffu;
}
inline uint64_t ztp_others(uint64_t word) {
    return (word >> 19) & 0x7ffffu;
}
inline uint64_t ztp_pool_asleep(uint64_t word) {
    return (word >> 38) & 0x1fffu;
}
inline uint64_t ztp_pool_live(uint64_t word) {
    return word >> 51;
}
// Every thread that may act cannot: nothing will ever change what they wait for.
inline bool ztp_all_asleep(uint64_t word) {
    return ztp_others(word) + ztp_pool_live(word) != 0 &&
           ztp_others_asleep(word) == ztp_others(word) &&
           ztp_pool_asleep(word) == ztp_pool_live(word);
}

// What a move adds to ztp_pool.moves: one in the low half always, and one in the high half for
// a move of a pool thread. A low half that wraps carries into the high one, which only looks
// like one more move of the pool. One atomic addition either way.
inline constexpr uint64_t kZtpMove = 1;
inline constexpr uint64_t kZtpPoolMove = (uint64_t{1} << 32) | 1;
inline uint64_t ztp_pool_moves(uint64_t moves) {
    return moves >> 32;
}

// The bits of zarno_task_pool_blocking::counted: which counts the thread is in.
inline constexpr uint8_t kZtpBlocked = 1;  // ztp_pool.blocked
inline constexpr uint8_t kZtpAsleep = 2;   // asleep in ztp_threads
inline constexpr uint8_t kZtpInPool = 4;   // with kZtpAsleep: in the pool's half

// The claim of a parked waiter: who ended its wait (whoever swaps it from parked posts it).
inline constexpr uint8_t kZtpParked = 0;
inline constexpr uint8_t kZtpWoken = 1;     // a waker: what it waits for may have happened
inline constexpr uint8_t kZtpDeadlock = 2;  // the deadlock rule
inline constexpr uint8_t kZtpTimedOut = 3;  // its own deadline

// True on the pool's own threads.
extern thread_local bool ztp_worker_thread;
// True on the watch while the deadlock rule refuses queued jobs: a thread that refusal releases
// (a submitter given the room, an awaiter given the failure) moves without counting as a move of
// the pool, so that the rule's verdict on the pool outlives the releases it made itself.
extern thread_local bool ztp_rule_refusing;

// Pool mutex held:
uint64_t ztp_pending_locked();
// No thread can be added: the cap is reached, or the last thread start failed.
bool ztp_ceiling_locked();
// Every pool thread parked for good (asleep, none idle), and none can be added: nothing could
// take a queued job until one of them is released.
bool ztp_exhausted_locked();
// Starts a thread on a free record; false at the cap or when it cannot start (start_error).
bool ztp_launch_locked();
// Sets `starving` from the ring and the ceiling; after either changed.
void ztp_update_starving_locked();
// The next job, holes skipped; *room: a submitter to post for the slot freed, after unlocking.
zarno_task_pool_job *ztp_take_locked(ov_platform_semaphore **room);
// The head job, holes at the head dropped first; NULL when none is queued.
zarno_task_pool_job *ztp_head_locked();

// Tells the watch to look again; any thread, any lock held. Nothing before the pool started.
void ztp_alert_watch();
// The semaphore the watch sleeps on (made on the first call, never freed); NULL when it cannot
// be made.
ov_platform_semaphore *ztp_watch_alert_semaphore();
// After one more thread fell asleep or one fewer may act (`word` as it made it): alerts the
// watch when that made every thread that may act asleep, or every pool thread (the cap's rule).
void ztp_check_threads(uint64_t word);

// Ends every wait for good with the deadlock (no lock held); how many it ended.
uint64_t ztp_end_waits_for_good();

// The refusal of a job no thread can take (pool mutex held): the cap's, or the deadlock's.
void ztp_refusal_message(char **message, bool deadlock);
void ztp_release_job(zarno_task_pool_job *job);
bool ztp_take_for_good(zarno_task_pool_job *job, uint8_t from);

// The watch (task_pool_watch.cpp): started with the pool, joined when it stops.
void *ztp_watch_main(void *);
