// CHANNEL: a bounded first-in first-out queue of values between runtimes. Values travel as
// transfer records of plain data: captured before the object mutex is taken, materialized after
// it is released, so no value is copied under the lock. Closing is final; queued values are
// still delivered after it, and only an empty closed channel answers NULL.
#include <cstdio>
#include <cstdlib>

#include "modules/sync/sync_shared.h"
#include "modules/task_pool/message_slot.h"

namespace {

// Upper bound on the slots of one channel. sync_channel_create checks it before allocating, so it
// also limits the size of the ring.
constexpr uint64_t kMaxCapacity = 65536;

// Both answer the semaphore of the waiter they woke, to post once the mutex is let go.
ov_platform_semaphore *enqueue_locked(zarno_sync_shared *channel,
                                      const zarno_sync_message &message) {
    // The caller holds the mutex and has checked that count is below capacity; on a full ring this
    // would overwrite the oldest message. The slot now owns the message's record.
    channel->ring[channel->tail] = message;
    // Wraps at the end of the ring: with capacity 3 and tail 2, the next tail is (2 + 1) % 3 = 0.
    channel->tail = (channel->tail + 1) % channel->capacity;
    channel->count++;
    channel->sends++;
    return zarno_task_pool_wake_one(&channel->receivers);
}

// Needs the mutex held and count above zero. Ownership of the record moves to *message, so the
// caller must materialize or release it.
ov_platform_semaphore *dequeue_locked(zarno_sync_shared *channel, zarno_sync_message *message) {
    *message = channel->ring[channel->head];
    // Clears the slot so that the ring keeps no second pointer to a record the receiver is going
    // to release.
    channel->ring[channel->head] = zarno_sync_message{};
    channel->head = (channel->head + 1) % channel->capacity;
    channel->count--;
    channel->receives++;
    return zarno_task_pool_wake_one(&channel->senders);
}

// The message of a send: false with the failure set.
bool capture(const ov_value *value, const char *refusal, zarno_sync_message *out,
             const zarno_sync_failure *failure) {
    // NULL, logicals, integers and numbers travel inside the message with a null record; other
    // kinds are captured into a record. That null record is how `materialize` later tells the two
    // forms apart.
    switch (value->kind) {
        case OV_VALUE_NULL:
            *out = zarno_sync_message{nullptr, ov_value_null()};
            return true;
        // Rebuilds the logical from its low eight bits instead of copying the whole value.
        case OV_VALUE_LOGICAL:
            *out = zarno_sync_message{nullptr, ov_value_logical(value->as.logical & 0xFFu)};
            return true;
        case OV_VALUE_INTEGER:
        case OV_VALUE_NUMBER:
            *out = zarno_sync_message{nullptr, *value};
            return true;
        default:
            break;
    }
    char *message = nullptr;
    out->record = zarno_task_transfer_capture_data(value, &message);
    out->scalar = ov_value_null();
    // A missing record is the sign of refusal. The text comes from the capture when it gave one,
    // otherwise from the caller's `refusal`. Passing it through "%s" keeps a percent sign in it
    // from being read as a format.
    if (out->record == nullptr) {
        zarno_sync_fail(failure, "ZSC7011", "%s", zarno_slot::filled(&message) ? message : refusal);
    }
    // Freed only after the failure text has been formatted from it. It may still be NULL, which
    // free accepts.
    std::free(message);
    return out->record != nullptr;
}

// Turns a dequeued message into a value of the receiving context and uses up its record, on
// failure as well. Call it without the mutex and only once per message.
bool materialize(ov_execution_context *context, const zarno_sync_message &queued, ov_value *out,
                 const zarno_sync_failure *failure) {
    if (queued.record == nullptr) {
        *out = queued.scalar;
        return true;
    }
    char *message = nullptr;
    ov_value value = zarno_task_transfer_materialize_value(context, queued.record, &message);
    // Released after the value has been built from it but before the error test, so both outcomes
    // give up the record.
    zarno_task_transfer_release(queued.record);
    // A filled message, not the returned value, is what marks failure. The message has already
    // left the queue by now and is not put back.
    if (zarno_slot::filled(&message)) {
        zarno_sync_fail(failure, "ZSC7011", "%s", message);
        std::free(message);
        return false;
    }
    std::free(message);
    *out = value;
    return true;
}

bool fail_closed(zarno_sync_shared *channel, const char *who, const zarno_sync_failure *failure) {
    return zarno_sync_fail(failure, "ZSC7012", "%s() cannot send to closed channel #%llu", who,
                           static_cast<unsigned long long>(channel->id));
}

// Words the deadlock failure for one channel. The longer of the callers' names gives
// "CHANNELRECEIVE() on channel #", 29 characters, and a 64-bit id adds at most 20 digits, so 49
// characters and the terminator fit the 64 bytes.
bool fail_deadlock(const zarno_sync_shared *channel, const char *who,
                   const zarno_sync_failure *failure) {
    char what[64];
    std::snprintf(what, sizeof what, "%s() on channel #%llu", who,
                  static_cast<unsigned long long>(channel->id));
    return zarno_sync_fail_deadlock(failure, what);
}

// Captures the value, waits for room, then queues it and wakes a receiver. Until enqueue_locked
// takes it, sent.record belongs to this function, so each exit after the capture that does not
// queue the message has to release it.
bool sync_channel_send(zarno_sync_shared *channel, const ov_value *value, bool limited,
                       uint64_t timeout_ms, const zarno_sync_failure *failure) {
    // The clock starts before the capture, so time spent copying a large value counts against the
    // timeout.
    const uint64_t start = limited ? ov_platform_monotonic_time_ns() : 0;
    zarno_sync_message sent;
    if (!capture(value, "CHANNELSEND() value cannot cross a channel boundary", &sent, failure)) {
        return false;
    }
    zarno_sync_wait wait;
    ov_platform_mutex_lock(channel->mutex);
    // The condition is tested again after each wait, because another sender may have filled the
    // free slot first. Closing ends the loop too, even when the ring is still full.
    while (channel->closed == 0 && channel->count >= channel->capacity) {
        // UINT64_MAX stands for waiting without a limit.
        uint64_t remaining = UINT64_MAX;
        if (limited) {
            const uint64_t elapsed = zarno_sync_elapsed_ms(start);
            // With a timeout of 0 this is true on the first pass, so a full channel fails at once
            // without waiting. With a timeout of 50 and 20 ms gone, the next round may wait 30 ms.
            // The subtraction below cannot wrap, as elapsed is smaller than the timeout there.
            if (elapsed >= timeout_ms) {
                channel->send_timeouts++;
                // This total is shared between channels and adds up send and receive timeouts, so
                // one channel's mutex does not protect it and it has to be atomic. send_timeouts
                // above belongs to this channel alone.
                zarno_sync_counters.channel_timeouts.fetch_add(1);
                const uint64_t id = channel->id;
                ov_platform_mutex_unlock(channel->mutex);
                zarno_task_transfer_release(sent.record);
                return zarno_sync_fail(failure, "ZSC7013",
                                       "CHANNELSEND() timed out waiting for space in channel #%llu",
                                       static_cast<unsigned long long>(id));
            }
            remaining = timeout_ms - elapsed;
        }
        // The mutex is held again when the round returns, which the loop condition and the unlock
        // below rely on. Results other than deadlock simply go round the loop, where the clock and
        // the queue decide.
        if (wait.round(channel, &channel->senders, &channel->send_waiters, remaining) ==
            zarno_sync_round::deadlock) {
            ov_platform_mutex_unlock(channel->mutex);
            zarno_task_transfer_release(sent.record);
            return fail_deadlock(channel, "CHANNELSEND", failure);
        }
    }
    // Tested before queueing because the loop also ends on a close. A sender woken by
    // sync_channel_close arrives here and fails even if there is room by then.
    if (channel->closed != 0) {
        ov_platform_mutex_unlock(channel->mutex);
        zarno_task_transfer_release(sent.record);
        return fail_closed(channel, "CHANNELSEND", failure);
    }
    // The woken receiver's semaphore is posted only after the unlock, so that thread does not wake
    // up just to block on this mutex. From here on the record belongs to the channel, or to a
    // receiver that has already taken it.
    ov_platform_semaphore *receiver = enqueue_locked(channel, sent);
    ov_platform_mutex_unlock(channel->mutex);
    ov_platform_semaphore_post(receiver);
    return true;
}

// Waits for a message, takes it out under the mutex and builds the value after the unlock. An
// empty closed channel is a success with NULL, not a failure.
bool sync_channel_receive(ov_execution_context *context, zarno_sync_shared *channel, bool limited,
                          uint64_t timeout_ms, ov_value *out, const zarno_sync_failure *failure) {
    const uint64_t start = limited ? ov_platform_monotonic_time_ns() : 0;
    zarno_sync_wait wait;
    ov_platform_mutex_lock(channel->mutex);
    // The count is looked at before the closed flag, which is what lets a closed channel drain.
    // After a close with two messages queued, two receives get them and the third gets NULL.
    while (channel->count == 0) {
        // A sent NULL gives the same answer as this one. A caller that must tell them apart can
        // use TryReceive, whose "Received" is true for a queued NULL.
        if (channel->closed != 0) {
            ov_platform_mutex_unlock(channel->mutex);
            *out = ov_value_null();
            return true;
        }
        uint64_t remaining = UINT64_MAX;
        if (limited) {
            const uint64_t elapsed = zarno_sync_elapsed_ms(start);
            // Comes after the closed test, so an empty closed channel answers NULL even with a
            // timeout of 0, while an open one times out at once.
            if (elapsed >= timeout_ms) {
                channel->receive_timeouts++;
                zarno_sync_counters.channel_timeouts.fetch_add(1);
                const uint64_t id = channel->id;
                ov_platform_mutex_unlock(channel->mutex);
                return zarno_sync_fail(failure, "ZSC7014",
                                       "CHANNELRECEIVE() timed out waiting for data in channel #%llu",
                                       static_cast<unsigned long long>(id));
            }
            remaining = timeout_ms - elapsed;
        }
        // Waits in the receivers list, which enqueue_locked wakes one at a time and
        // sync_channel_close empties.
        if (wait.round(channel, &channel->receivers, &channel->receive_waiters, remaining) ==
            zarno_sync_round::deadlock) {
            ov_platform_mutex_unlock(channel->mutex);
            return fail_deadlock(channel, "CHANNELRECEIVE", failure);
        }
    }
    zarno_sync_message received;
    // Taking a message frees a slot, so this picks a waiting sender to wake. Both the post and the
    // copying of the value happen outside the lock.
    ov_platform_semaphore *sender = dequeue_locked(channel, &received);
    ov_platform_mutex_unlock(channel->mutex);
    ov_platform_semaphore_post(sender);
    return materialize(context, received, out, failure);
}

// A full channel is a normal result here: the function returns true with a false logical in *out.
// It returns false only for a value that cannot be captured or a closed channel.
bool sync_channel_try_send(zarno_sync_shared *channel, const ov_value *value, ov_value *out,
                           const zarno_sync_failure *failure) {
    zarno_sync_message sent;
    // Done before the room is known, since capturing must not happen under the mutex. A value that
    // cannot be captured therefore fails even when the channel is full.
    if (!capture(value, "CHANNEL.TrySend() value cannot cross a channel boundary", &sent,
                 failure)) {
        return false;
    }
    ov_platform_mutex_lock(channel->mutex);
    if (channel->closed != 0) {
        ov_platform_mutex_unlock(channel->mutex);
        zarno_task_transfer_release(sent.record);
        return fail_closed(channel, "CHANNEL.TrySend", failure);
    }
    const bool room = channel->count < channel->capacity;
    // Without room nothing is queued and nobody is woken, and the post below is given nullptr.
    ov_platform_semaphore *receiver = room ? enqueue_locked(channel, sent) : nullptr;
    ov_platform_mutex_unlock(channel->mutex);
    ov_platform_semaphore_post(receiver);
    // Uses the local `room`, because count may have changed since the unlock. A queued record must
    // not be released here, as a receiver may already be using it.
    if (!room) {
        zarno_task_transfer_release(sent.record);
    }
    *out = ov_value_logical(room ? 1 : 0);
    return true;
}

// Never waits. The answer is a map with "Received" and "Value"; an empty channel gives false and
// NULL, whether it is open or closed.
bool sync_channel_try_receive(ov_execution_context *context, zarno_sync_shared *channel,
                              ov_value *out, const zarno_sync_failure *failure) {
    ov_platform_mutex_lock(channel->mutex);
    const bool received = channel->count != 0;
    zarno_sync_message queued;
    ov_platform_semaphore *sender = received ? dequeue_locked(channel, &queued) : nullptr;
    ov_platform_mutex_unlock(channel->mutex);
    ov_platform_semaphore_post(sender);
    ov_value value = ov_value_null();
    // `queued` is filled only when a message was taken, so it is materialized only in that case.
    if (received && !materialize(context, queued, &value, failure)) {
        return false;
    }
    ov_value map = ov_value_map();
    if (!zarno_sync_map_set(&map, "Received", ov_value_logical(received ? 1 : 0)) ||
        !zarno_sync_map_set(&map, "Value", value)) {
        ov_value_release(&map);
        return zarno_sync_fail(failure, "ZSC7002",
                               "out of memory creating CHANNEL.TryReceive() result");
    }
    *out = map;
    return true;
}

// Sets the flag and wakes the waiters on both sides. It may be called again: only the call that
// finds the channel open returns true. Queued messages stay in the ring for later receives.
bool sync_channel_close(zarno_sync_shared *channel) {
    ov_platform_mutex_lock(channel->mutex);
    const bool was_open = channel->closed == 0;
    channel->closed = 1;
    // Both lists are detached while the mutex is held and posted after it is released. Each woken
    // thread then goes back to its own loop, where senders fail as closed and receivers take what
    // is left or answer NULL.
    zarno_task_pool_waiter *receivers = zarno_task_pool_take_all(&channel->receivers);
    zarno_task_pool_waiter *senders = zarno_task_pool_take_all(&channel->senders);
    ov_platform_mutex_unlock(channel->mutex);
    zarno_task_pool_post_all(receivers);
    zarno_task_pool_post_all(senders);
    return was_open;
}

bool sync_channel_create(ov_execution_context *context, const char *name,
                         const ov_value *arguments, uint64_t count, ov_value *out,
                         const zarno_sync_failure *failure) {
    int64_t capacity = 0;
    if (!zarno_sync_expect_arguments(failure, name, count, 1, 1) ||
        !zarno_sync_integer_argument(failure, name, &arguments[0], "capacity", &capacity)) {
        return false;
    }
    // Zero has to be refused because the ring positions are taken modulo the capacity. Negative
    // numbers are caught by the first test, before the cast could turn them into huge unsigned
    // ones.
    if (capacity < 1 || static_cast<uint64_t>(capacity) > kMaxCapacity) {
        return zarno_sync_fail(failure, "ZSC7010", "CHANNEL() capacity must be between 1 and %u",
                               static_cast<unsigned>(kMaxCapacity));
    }
    zarno_sync_shared *channel = zarno_sync_shared_new(ZARNO_SYNC_CHANNEL);
    if (channel == nullptr) {
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating CHANNEL");
    }
    channel->capacity = static_cast<uint64_t>(capacity);
    // The zeroed memory gives unused slots a null record.
    channel->ring = static_cast<zarno_sync_message *>(
        std::calloc(channel->capacity, sizeof(zarno_sync_message)));
    // The channel is released with its capacity set but no ring, a state
    // zarno_sync_channel_drop_queue allows for by testing the pointer.
    if (channel->ring == nullptr) {
        zarno_sync_shared_release(channel);
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating CHANNEL storage");
    }
    return zarno_sync_shared_native_value(context, channel, false, out, failure);
}

// Gives a successful send its TRUE answer. After a failure *out keeps whatever it held.
bool answer_true(bool ok, ov_value *out) {
    if (ok) {
        *out = ov_value_logical(1);
    }
    return ok;
}

}  // namespace

// Releases the queued records from the oldest on and leaves the ring itself allocated. It takes no
// lock and wakes no sender, so the caller must make sure that no other thread is using the
// channel.
void zarno_sync_channel_drop_queue(zarno_sync_shared *channel) {
    while (channel->ring != nullptr && channel->count != 0) {
        zarno_task_transfer_release(channel->ring[channel->head].record);
        channel->ring[channel->head] = zarno_sync_message{};
        channel->head = (channel->head + 1) % channel->capacity;
        channel->count--;
    }
}

// Answers a map of the channel's state and counters. On failure the partly built map is released
// and *out is not written.
bool zarno_sync_channel_status(zarno_sync_shared *channel, ov_value *out,
                               const zarno_sync_failure *failure) {
    ov_value map = ov_value_map();
    ov_platform_mutex_lock(channel->mutex);
    // Read in one locked section so the numbers agree: as long as the queue has not been dropped,
    // sends minus receives equals count, for example 7 sent and 5 received with 2 queued.
    const bool ok = zarno_sync_map_set_u64(&map, "id", channel->id) &&
                    zarno_sync_map_set_u64(&map, "capacity", channel->capacity) &&
                    zarno_sync_map_set_u64(&map, "count", channel->count) &&
                    zarno_sync_map_set(&map, "closed", ov_value_logical(channel->closed)) &&
                    zarno_sync_map_set_u64(&map, "send_waiters", channel->send_waiters) &&
                    zarno_sync_map_set_u64(&map, "receive_waiters", channel->receive_waiters) &&
                    zarno_sync_map_set_u64(&map, "sends", channel->sends) &&
                    zarno_sync_map_set_u64(&map, "receives", channel->receives) &&
                    zarno_sync_map_set_u64(&map, "send_timeouts", channel->send_timeouts) &&
                    zarno_sync_map_set_u64(&map, "receive_timeouts", channel->receive_timeouts);
    ov_platform_mutex_unlock(channel->mutex);
    if (!ok) {
        ov_value_release(&map);
        return zarno_sync_fail(failure, "ZSC7002", "out of memory creating CHANNELSTATUS() result");
    }
    *out = map;
    return true;
}

bool zarno_sync_builtin_channel(ov_execution_context *context, const char *name,
                                const ov_value *arguments, uint64_t count, ov_value *out,
                                const zarno_sync_failure *failure) {
    return sync_channel_create(context, name, arguments, count, out, failure);
}

namespace {

// The CHANNEL a built-in names first, with `least` to `most` arguments.
zarno_sync_shared *channel_argument(const zarno_sync_failure *failure, const char *name,
                                    const ov_value *arguments, uint64_t count, uint64_t least,
                                    uint64_t most) {
    // The count is checked before arguments[0] is read, so `least` must be at least 1.
    if (!zarno_sync_expect_arguments(failure, name, count, least, most)) {
        return nullptr;
    }
    return zarno_sync_object_argument(failure, name, &arguments[0], ZARNO_SYNC_CHANNEL);
}

// The channel's count, capacity and closed flag read together.
struct channel_state {
    uint64_t queued;
    uint64_t capacity;
    uint8_t closed;
};

// Returns a copy, which may be out of date as soon as the mutex is let go. It suits reporting, not
// deciding whether a later send or receive will have to wait.
channel_state state_of(zarno_sync_shared *channel) {
    ov_platform_mutex_lock(channel->mutex);
    const channel_state state{channel->count, channel->capacity, channel->closed};
    ov_platform_mutex_unlock(channel->mutex);
    return state;
}

}  // namespace

bool zarno_sync_builtin_channelsend(ov_execution_context *, const char *name,
                                    const ov_value *arguments, uint64_t count, ov_value *out,
                                    const zarno_sync_failure *failure) {
    // In CHANNELSEND(c, v, 50) the timeout is arguments[2]; with two arguments nullptr is passed
    // in its place. The && chain below stops at a null channel, and the timeout is checked before
    // anything is captured or queued.
    zarno_sync_shared *channel = channel_argument(failure, name, arguments, count, 2, 3);
    bool limited = false;
    uint64_t timeout = 0;
    return channel != nullptr &&
           zarno_sync_timeout_argument(failure, name, count > 2 ? &arguments[2] : nullptr,
                                       &limited, &timeout) &&
           answer_true(sync_channel_send(channel, &arguments[1], limited, timeout, failure), out);
}

bool zarno_sync_builtin_channelreceive(ov_execution_context *context, const char *name,
                                       const ov_value *arguments, uint64_t count, ov_value *out,
                                       const zarno_sync_failure *failure) {
    // There is no value argument, so the timeout moves up to arguments[1]. The context is needed
    // because the received value is built in it.
    zarno_sync_shared *channel = channel_argument(failure, name, arguments, count, 1, 2);
    bool limited = false;
    uint64_t timeout = 0;
    return channel != nullptr &&
           zarno_sync_timeout_argument(failure, name, count > 1 ? &arguments[1] : nullptr,
                                       &limited, &timeout) &&
           sync_channel_receive(context, channel, limited, timeout, out, failure);
}

bool zarno_sync_builtin_channelclose(ov_execution_context *, const char *name,
                                     const ov_value *arguments, uint64_t count, ov_value *out,
                                     const zarno_sync_failure *failure) {
    // Closing a closed channel is not an error: the first call answers true and a later one false.
    zarno_sync_shared *channel = channel_argument(failure, name, arguments, count, 1, 1);
    if (channel == nullptr) {
        return false;
    }
    *out = ov_value_logical(sync_channel_close(channel) ? 1 : 0);
    return true;
}

bool zarno_sync_builtin_channelstatus(ov_execution_context *, const char *name,
                                      const ov_value *arguments, uint64_t count, ov_value *out,
                                      const zarno_sync_failure *failure) {
    zarno_sync_shared *channel = channel_argument(failure, name, arguments, count, 1, 1);
    return channel != nullptr && zarno_sync_channel_status(channel, out, failure);
}

namespace {

// CHANNELCOUNT, CHANNELCAPACITY and CHANNELCLOSED: one fact of the channel's state.
template <typename Fact>
bool channel_fact(const char *name, const ov_value *arguments, uint64_t count, ov_value *out,
                  const zarno_sync_failure *failure, Fact fact) {
    zarno_sync_shared *channel = channel_argument(failure, name, arguments, count, 1, 1);
    if (channel == nullptr) {
        // On this path the failure has been reported and `fact` is not run. Otherwise `fact` works
        // on a copied state, outside the mutex.
        return false;
    }
    *out = fact(state_of(channel));
    return true;
}

}  // namespace

bool zarno_sync_builtin_channelcount(ov_execution_context *, const char *name,
                                     const ov_value *arguments, uint64_t count, ov_value *out,
                                     const zarno_sync_failure *failure) {
    // The signed cast loses nothing, since count stays within the capacity and so at or below
    // 65536.
    return channel_fact(name, arguments, count, out, failure, [](const channel_state &state) {
        return ov_value_integer(static_cast<int64_t>(state.queued));
    });
}

bool zarno_sync_builtin_channelcapacity(ov_execution_context *, const char *name,
                                        const ov_value *arguments, uint64_t count, ov_value *out,
                                        const zarno_sync_failure *failure) {
    return channel_fact(name, arguments, count, out, failure, [](const channel_state &state) {
        return ov_value_integer(static_cast<int64_t>(state.capacity));
    });
}

bool zarno_sync_builtin_channelclosed(ov_execution_context *, const char *name,
                                      const ov_value *arguments, uint64_t count, ov_value *out,
                                      const zarno_sync_failure *failure) {
    return channel_fact(name, arguments, count, out, failure, [](const channel_state &state) {
        return ov_value_logical(state.closed);
    });
}

// Copies the fields in one locked section and matches the name afterwards, so string comparisons
// do not hold up senders and receivers.
bool zarno_sync_channel_member(zarno_sync_shared *channel, const char *name, ov_value *out,
                               char **message) {
    ov_platform_mutex_lock(channel->mutex);
    const uint64_t capacity = channel->capacity;
    const uint64_t queued = channel->count;
    const uint8_t closed = channel->closed;
    const uint64_t send_waiters = channel->send_waiters;
    const uint64_t receive_waiters = channel->receive_waiters;
    const uint64_t sends = channel->sends;
    const uint64_t receives = channel->receives;
    ov_platform_mutex_unlock(channel->mutex);
    struct row {
        const char *name;
        uint64_t value;
    };
    const row integers[] = {{"Capacity", capacity},          {"Count", queued},
                            {"WaitingSenders", send_waiters}, {"WaitingReceivers", receive_waiters},
                            {"Sent", sends},                  {"Received", receives}};
    for (const row &r : integers) {
        if (ov_ascii_iequal(name, r.name)) {
            *out = ov_value_integer(static_cast<int64_t>(r.value));
            return true;
        }
    }
    // Two names for the same flag, kept out of the table because they answer a logical rather than
    // an integer.
    if (ov_ascii_iequal(name, "Closed") || ov_ascii_iequal(name, "IsClosed")) {
        *out = ov_value_logical(closed);
        return true;
    }
    zarno_slot::set(message, "CHANNEL has no such property");
    return false;
}

// Tries the names in turn, ignoring ASCII case. Unlike the ATOMICINTEGER methods, messages about
// arguments use a fixed spelling such as "CHANNEL.Send", whatever case the caller wrote.
bool zarno_sync_channel_method(ov_execution_context *context, zarno_sync_shared *channel,
                               const char *name, const ov_value *arguments, uint64_t count,
                               ov_value *out, const zarno_sync_failure *failure) {
    bool limited = false;
    uint64_t timeout = 0;
    if (ov_ascii_iequal(name, "Send")) {
        // The channel is not among a method's arguments, so positions are one lower than in
        // CHANNELSEND: Send(v, 50) has count 2 and its timeout in arguments[1].
        return zarno_sync_expect_arguments(failure, "CHANNEL.Send", count, 1, 2) &&
               zarno_sync_timeout_argument(failure, "CHANNEL.Send",
                                           count > 1 ? &arguments[1] : nullptr, &limited,
                                           &timeout) &&
               answer_true(sync_channel_send(channel, &arguments[0], limited, timeout, failure), out);
    }
    if (ov_ascii_iequal(name, "TrySend")) {
        return zarno_sync_expect_arguments(failure, "CHANNEL.TrySend", count, 1, 1) &&
               sync_channel_try_send(channel, &arguments[0], out, failure);
    }
    if (ov_ascii_iequal(name, "Receive")) {
        return zarno_sync_expect_arguments(failure, "CHANNEL.Receive", count, 0, 1) &&
               zarno_sync_timeout_argument(failure, "CHANNEL.Receive",
                                           count > 0 ? &arguments[0] : nullptr, &limited,
                                           &timeout) &&
               sync_channel_receive(context, channel, limited, timeout, out, failure);
    }
    if (ov_ascii_iequal(name, "TryReceive")) {
        return zarno_sync_expect_arguments(failure, "CHANNEL.TryReceive", count, 0, 0) &&
               sync_channel_try_receive(context, channel, out, failure);
    }
    if (ov_ascii_iequal(name, "Close")) {
        if (!zarno_sync_expect_arguments(failure, "CHANNEL.Close", count, 0, 0)) {
            return false;
        }
        *out = ov_value_logical(sync_channel_close(channel) ? 1 : 0);
        return true;
    }
    // Refuses extra arguments, whereas the Status method of ATOMICINTEGER ignores them.
    if (ov_ascii_iequal(name, "Status")) {
        return zarno_sync_expect_arguments(failure, "CHANNEL.Status", count, 0, 0) &&
               zarno_sync_channel_status(channel, out, failure);
    }
    return zarno_sync_fail(failure, "ZSC7000", "CHANNEL has no method named '%s'", name);
}
