// Waiting: the wait lists every blocking wait of the tasks and synchronization objects parks
// on, the counts a waiting thread is in, and what the deadlock rule needs to end the waits for
// good: which threads may act, and where each of them is parked.
//
// Each thread that ever parks has a record (thread-local, so it lives exactly as long as the
// thread): its semaphore, and the wait for good it is parked in. The records of threads that
// waited for good are on one registry, which only the deadlock rule walks, under the registry's
// mutex (a record leaves it when its thread ends). A waiter publishes its wait in its record and
// takes it back when it wakes; the rule takes a published wait the same way, one atomic swap
// each, and keeps `busy` set while it ends the wait, so that a waiter that finds its wait taken
// lets go of its stack only once the rule is done with it.
#include <sched.h>

#include <cstdlib>

#include "modules/task_pool/message_slot.h"
#include "modules/task_pool/task_pool_internal.h"

std::atomic<uint64_t> ztp_threads{0};

namespace {

// The watch's semaphore, made once and never freed: a thread that ends after the pool stopped
// may still post it.
std::atomic<ov_platform_semaphore *> g_watch_alert{nullptr};

struct thread_record;

// The registry of thread records, made on first use and never freed.
struct registry {
    ov_platform_mutex *mutex;
    thread_record *head;
};

registry *the_registry() {
    static registry *made = new registry{ov_platform_mutex_create(), nullptr};
    return made;
}

struct thread_record {
    ov_platform_semaphore *semaphore = nullptr;  // the thread's parker, made on first wait
    std::atomic<zarno_task_pool_waiter *> parked{nullptr};  // its wait for good, if published
    std::atomic<uint8_t> busy{0};  // the deadlock rule is ending the wait it took from here
    thread_record *next = nullptr;  // registry
    thread_record *previous = nullptr;
    bool registered = false;
    bool runner = false;  // enlisted: may act until it ends

    ~thread_record() {
        if (runner) {
            ztp_check_threads(ztp_threads.fetch_sub(kZtpOther) - kZtpOther);
        }
        if (registered) {
            registry *all = the_registry();
            ov_platform_mutex_lock(all->mutex);
            if (previous != nullptr) {
                previous->next = next;
            } else {
                all->head = next;
            }
            if (next != nullptr) {
                next->previous = previous;
            }
            ov_platform_mutex_unlock(all->mutex);
        }
        ov_platform_semaphore_destroy(semaphore);
    }
};

thread_local thread_record t_self;
// The cheap test before t_self is touched (a thread-local with a destructor costs a guard).
thread_local bool t_enlisted = false;

// Puts the calling thread's record on the registry.
void join_registry(thread_record *self) {
    if (self->registered) {
        return;
    }
    registry *all = the_registry();
    ov_platform_mutex_lock(all->mutex);
    self->next = all->head;
    if (all->head != nullptr) {
        all->head->previous = self;
    }
    all->head = self;
    self->registered = true;
    ov_platform_mutex_unlock(all->mutex);
}

// One round of a busy wait. The hint lets a sibling hardware thread run, and spares the
// pipeline flush a changed flag would cost when the spin ends.
inline void pause_processor() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A waiter takes its published wait back; when the deadlock rule took it first, it waits the
// few instructions until the rule is done with the waiter record on its stack.
void take_back(thread_record *self) {
    if (self->parked.exchange(nullptr) == nullptr) {
        while (self->busy.load() != 0) {
            pause_processor();
        }
    }
}

void unlink_waiter(zarno_task_pool_wait_list *list, zarno_task_pool_waiter *waiter) {
    if (waiter->previous != nullptr) {
        waiter->previous->next = waiter->next;
    } else {
        list->head = waiter->next;
    }
    if (waiter->next != nullptr) {
        waiter->next->previous = waiter->previous;
    } else {
        list->tail = waiter->previous;
    }
    waiter->listed = false;
}

// Gives back the counts of `bits` the thread is still in (kZtpAsleep takes kZtpInPool along).
void give_back(zarno_task_pool_blocking *blocking, uint8_t bits) {
    if ((bits & kZtpAsleep) != 0) {
        bits |= kZtpInPool;
    }
    // Only the thread itself sets its counts, so when it finds none held none can be: most
    // waits never block, and their end costs no atomic write.
    if ((blocking->counted.load(std::memory_order_relaxed) & bits) == 0) {
        return;
    }
    const uint8_t held = blocking->counted.fetch_and(static_cast<uint8_t>(~bits)) & bits;
    if (held == 0) {
        return;
    }
    if ((held & kZtpBlocked) != 0) {
        ztp_pool.blocked.fetch_sub(1, std::memory_order_acq_rel);
    }
    if ((held & kZtpAsleep) != 0) {
        ztp_threads.fetch_sub((held & kZtpInPool) != 0 ? kZtpPoolAsleep : kZtpOtherAsleep);
    }
    const bool pool_thread = (held & (kZtpBlocked | kZtpInPool)) != 0 && !ztp_rule_refusing;
    ztp_pool.moves.fetch_add(pool_thread ? kZtpPoolMove : kZtpMove, std::memory_order_acq_rel);
}

bool claim(zarno_task_pool_waiter *waiter, uint8_t as) {
    uint8_t parked = kZtpParked;
    return waiter->claim.compare_exchange_strong(parked, as, std::memory_order_acq_rel);
}

// How long a spin before a sleep may last: ZARNO_TASK_POOL_SPIN_NS, or none when the process may
// use one processor only.
uint64_t spin_budget_ns() {
    static const uint64_t budget = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) < 2
                   ? uint64_t{0}
                   : ZARNO_TASK_POOL_SPIN_NS;
    }();
    return budget;
}

}  // namespace

bool zarno_task_pool_spin_while(const std::atomic<uint8_t> *flag, uint8_t value,
                                zarno_task_pool_spin_record *record) {
    if (flag->load(std::memory_order_acquire) != value) {
        return true;
    }
    const uint64_t budget = spin_budget_ns();
    if (budget == 0) {
        return false;
    }
    if (record->skip != 0) {
        record->skip--;
        return false;
    }
    const uint64_t deadline = ov_platform_monotonic_time_ns() + budget;
    for (uint32_t round = 1;; ++round) {
        pause_processor();
        if (flag->load(std::memory_order_acquire) != value) {
            if (record->misses != 0) {
                record->misses--;
            }
            return true;
        }
        if (round % 32 == 0 && ov_platform_monotonic_time_ns() >= deadline) {
            if (record->misses < 6) {
                record->misses++;
            }
            record->skip = static_cast<uint8_t>((1u << record->misses) - 1);
            return false;
        }
    }
}

void ztp_alert_watch() {
    ov_platform_semaphore_post(g_watch_alert.load(std::memory_order_acquire));
}

void ztp_check_threads(uint64_t word) {
    if (ztp_all_asleep(word)) {
        ztp_alert_watch();
    }
}

// The watch's side: the semaphore it sleeps on, made before the watch starts.
ov_platform_semaphore *ztp_watch_alert_semaphore() {
    ov_platform_semaphore *alert = g_watch_alert.load(std::memory_order_acquire);
    if (alert == nullptr) {
        alert = ov_platform_semaphore_create();
        ov_platform_semaphore *none = nullptr;
        if (!g_watch_alert.compare_exchange_strong(none, alert)) {
            ov_platform_semaphore_destroy(alert);
            alert = none;
        }
    }
    return alert;
}

uint64_t ztp_end_waits_for_good() {
    uint64_t ended = 0;
    registry *all = the_registry();
    ov_platform_mutex_lock(all->mutex);
    for (thread_record *record = all->head; record != nullptr; record = record->next) {
        record->busy.store(1);
        zarno_task_pool_waiter *waiter = record->parked.exchange(nullptr);
        if (waiter != nullptr && claim(waiter, kZtpDeadlock)) {
            zarno_task_pool_block_end(waiter->blocking);
            ov_platform_semaphore_post(waiter->wake);
            ended++;
        }
        record->busy.store(0);
    }
    ov_platform_mutex_unlock(all->mutex);
    return ended;
}

void zarno_task_pool_program_threads(uint64_t *may_act, uint64_t *asleep) {
    const uint64_t word = ztp_threads.load();
    *may_act = ztp_others(word) + ztp_pool_live(word);
    *asleep = ztp_others_asleep(word) + ztp_pool_asleep(word);
}

void zarno_task_pool_enlist(void) {
    if (t_enlisted || ztp_worker_thread) {
        return;
    }
    t_enlisted = true;
    t_self.runner = true;
    ztp_threads.fetch_add(kZtpOther);
}

void zarno_task_pool_deadlock_message(char **message, const char *what) {
    zarno_slot::setf(message,
                     "deadlock: %s can never end, as every thread of the program waits without a "
                     "time-out",
                     what);
}

void zarno_task_pool_block_end(zarno_task_pool_blocking *blocking) {
    if (blocking != nullptr) {
        give_back(blocking, kZtpBlocked | kZtpAsleep);
    }
}

zarno_task_pool_parked zarno_task_pool_park(zarno_task_pool_wait_list *list,
                                            ov_platform_mutex *mutex,
                                            zarno_task_pool_blocking *blocking,
                                            uint64_t deadline_ns, bool for_good) {
    thread_record *self = &t_self;
    if (self->semaphore == nullptr) {
        self->semaphore = ov_platform_semaphore_create();
        if (self->semaphore == nullptr) {
            ov_platform_mutex_unlock(mutex);
            ov_platform_sleep_ms(1);
            ov_platform_mutex_lock(mutex);
            return zarno_task_pool_parked::timed_out;
        }
    }
    zarno_task_pool_waiter waiter{self->semaphore, nullptr, list->tail, blocking, {kZtpParked},
                                  true};
    if (list->tail != nullptr) {
        list->tail->next = &waiter;
    } else {
        list->head = &waiter;
    }
    list->tail = &waiter;
    if (for_good) {
        // Counted and published before anyone can see the waiter: a waker needs the object's
        // mutex, and the deadlock rule finds the waiter only through the record.
        join_registry(self);
        if (ztp_worker_thread) {
            blocking->counted.fetch_or(kZtpAsleep | kZtpInPool);
            const uint64_t word = ztp_threads.fetch_add(kZtpPoolAsleep) + kZtpPoolAsleep;
            ztp_check_threads(word);
            if (ztp_pool.starving.load() && ztp_pool_asleep(word) == ztp_pool_live(word)) {
                ztp_alert_watch();  // the cap's rule may apply
            }
        } else {
            blocking->counted.fetch_or(kZtpAsleep);
            ztp_check_threads(ztp_threads.fetch_add(kZtpOtherAsleep) + kZtpOtherAsleep);
        }
        self->parked.store(&waiter);
    }
    ov_platform_mutex_unlock(mutex);
    bool posted = true;
    if (deadline_ns == UINT64_MAX) {
        ov_platform_semaphore_wait(waiter.wake);
    } else {
        posted = ov_platform_semaphore_wait_until(waiter.wake, deadline_ns);
    }
    ov_platform_mutex_lock(mutex);
    if (for_good) {
        take_back(self);
    }
    if (!posted) {
        if (claim(&waiter, kZtpTimedOut)) {
            if (waiter.listed) {
                unlink_waiter(list, &waiter);
            }
            give_back(blocking, kZtpAsleep);
            return zarno_task_pool_parked::timed_out;
        }
        ov_platform_semaphore_wait(waiter.wake);  // claimed meanwhile: its post is on the way
    }
    if (waiter.listed) {
        unlink_waiter(list, &waiter);  // the deadlock rule leaves the waiter on its list
    }
    uint8_t ended_by = waiter.claim.load(std::memory_order_acquire);
    if (ended_by == kZtpParked) {
        // A post nobody claimed (none is ever made): the counts go back all the same.
        if (claim(&waiter, kZtpTimedOut)) {
            give_back(blocking, kZtpAsleep);
            return zarno_task_pool_parked::woken;
        }
        ov_platform_semaphore_wait(waiter.wake);  // claimed meanwhile: its post is on the way
        if (waiter.listed) {
            unlink_waiter(list, &waiter);
        }
        ended_by = waiter.claim.load(std::memory_order_acquire);
    }
    return ended_by == kZtpDeadlock ? zarno_task_pool_parked::deadlock
                                    : zarno_task_pool_parked::woken;
}

ov_platform_semaphore *zarno_task_pool_wake_one(zarno_task_pool_wait_list *list) {
    while (zarno_task_pool_waiter *waiter = list->head) {
        unlink_waiter(list, waiter);
        if (claim(waiter, kZtpWoken)) {
            zarno_task_pool_block_end(waiter->blocking);
            return waiter->wake;
        }
        // Ended by the deadlock rule, which posts it: the next waiter gets the wake-up.
    }
    return nullptr;
}

zarno_task_pool_waiter *zarno_task_pool_take_all(zarno_task_pool_wait_list *list) {
    zarno_task_pool_waiter *first = nullptr;
    zarno_task_pool_waiter *last = nullptr;
    zarno_task_pool_waiter *waiter = list->head;
    list->head = list->tail = nullptr;
    while (waiter != nullptr) {
        zarno_task_pool_waiter *following = waiter->next;
        waiter->listed = false;
        if (claim(waiter, kZtpWoken)) {
            zarno_task_pool_block_end(waiter->blocking);
            waiter->next = nullptr;
            if (last != nullptr) {
                last->next = waiter;
            } else {
                first = waiter;
            }
            last = waiter;
        }
        waiter = following;
    }
    return first;
}

void zarno_task_pool_post_all(zarno_task_pool_waiter *waiters) {
    while (waiters != nullptr) {
        // A waiter goes once posted, and its record with it: read on before posting.
        zarno_task_pool_waiter *next = waiters->next;
        ov_platform_semaphore_post(waiters->wake);
        waiters = next;
    }
}
