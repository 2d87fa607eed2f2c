// The two queues between the owner thread and the worker, the event MAPs scripts read, and
// the flow-controlled mode that bounds both queues in bytes.
//
// Without flow control the event queue keeps the newest `queueLimit` events and the send queue
// refuses its (queueLimit + 1)th message. With flow control an event weighs its payload (text
// and data) plus one, and the queued weight stays within the receive budget less a reserve kept
// for the worker's own buffers; each outgoing message is charged twice its length plus 64 bytes
// (the queued copy and the frame built from it) against the send budget.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "network/websocket/ws_internal.h"
#include "runtime/json.h"
#include "runtime/native_resource.h"
#include "runtime/platform/text_copy.h"

namespace {

// The longest single wait for room in a reliable queue. The waiting loop tests the stop and close
// flags again after each slice, so they are noticed even when no broadcast arrives.
constexpr uint64_t kPressureSliceMs = 40;

// The table is indexed by the event kind, so its order must follow the ZWS_EVENT_ constants, and a
// new last kind needs both an entry here and a wider range test. Kinds outside the range read as
// "unknown".
const char *kind_name(int32_t kind) {
    static const char *const names[] = {"unknown", "connected", "text",  "binary",
                                        "closed",  "error",     "pong",  "reconnecting"};
    return kind >= 1 && kind <= ZWS_EVENT_RECONNECTING ? names[kind] : "unknown";
}

// The same event must weigh the same when it is added and when it is taken off, so neither its
// text nor its size may change while it is queued. A 10-byte text weighs 11, 10 bytes of binary
// data weigh 10, and an event with neither weighs 0.
uint64_t event_weight(const zws_event *event) {
    uint64_t weight = 0;
    if (event->data != nullptr) {
        weight += event->size;
    }
    if (event->text != nullptr) {
        const uint64_t text_length = std::strlen(event->text);
        // Close and error events carry text but leave size at 0, so the string length counts for
        // them. For a text holding a zero byte, size is the larger of the two and counts instead.
        weight += (event->size > text_length ? event->size : text_length) + 1;
    }
    return weight;
}

// Closes the gap without freeing the event or touching receiveQueuedBytes; the caller must have
// freed or copied out the event first and must settle its weight. Removing index 1 of 5 moves 3
// events down and keeps their order. Call under the lock.
void remove_event_at(zws_client *client, uint64_t index) {
    std::memmove(client->events + index, client->events + index + 1,
                 (client->eventCount - index - 1) * sizeof(zws_event));
    client->eventCount -= 1;
}

// Needs at least one queued event. The weight is taken off before the free because event_weight
// reads the text and size that zws_event_free clears.
void drop_oldest(zws_client *client) {
    if (client->flowControlled) {
        client->receiveQueuedBytes -= event_weight(&client->events[0]);
    }
    zws_event_free(&client->events[0]);
    remove_event_at(client, 0);
    client->droppedMessages += 1;
}

// A closed or error event ends an open connection. The state leaves "open" in the lock hold
// that queued the event (after the last wait for room a reliable queue made), so a script that
// has read the event never sees "open" after it: senders fail with not_connected and Connect
// makes a new connection. It goes straight to the state the connection settles on: after a
// connection that opened the attempt counter is 0, so reconnection depends on the setting alone
// (and on no stop or close being asked). The worker keeps to this decision; what is left for it
// is to tear the transport down, which reads nothing a setter may change meanwhile.
void leave_open_locked(zws_client *client) {
    // A close or error that arrives in another state, such as during a connection attempt, leaves
    // the state alone.
    if (client->state == ZWS_OPEN) {
        const bool again =
            client->reconnect != 0 && !client->stopRequested && !client->closeRequested;
        client->state = again ? ZWS_RECONNECTING : ZWS_CLOSED;
        ov_platform_condition_broadcast(client->signal);
    }
}

// Wall time only stamps events; zws_receive_event measures its deadline with zws_now_ms.
uint64_t wall_ms() {
    return ov_platform_wall_time_ms();
}

// Whether a message charged `charge` bytes may join the send queue now; under `lock`. False
// with the error filled.
bool send_admissible_locked(const zws_client *client, uint64_t charge,
                            zarno_websocket_error *error) {
    // With flow control a requested close refuses further messages at once; without it they are
    // accepted for as long as the state is still open.
    if (client->state != ZWS_OPEN || (client->flowControlled && client->closeRequested)) {
        return zws_fail(error, ZWS_NOT_CONNECTED, "WebSocket '%s' is not connected", client->id);
    }
    // The subtraction cannot wrap, because a charge is added only after passing this test, which
    // keeps the buffered bytes within the budget. With a budget of 1000 and 700 buffered, a
    // 120-byte message is charged 304 and refused, since only 300 remain.
    if (client->pendingSends >= client->queueLimit ||
        (client->flowControlled && client->sendBudgetBytes - client->sendBufferedBytes < charge)) {
        return zws_fail(error, ZWS_QUEUE_FULL, "WebSocket outgoing count or byte budget is full");
    }
    return true;
}

// A missing element counts as invalid, so a null result from ov_array_at is rejected here rather
// than read later by the copy loop.
bool is_byte(const ov_value *element) {
    return element != nullptr && element->kind == OV_VALUE_INTEGER && element->as.integer >= 0 &&
           element->as.integer <= 255;
}

}  // namespace

bool zws_map_set(ov_value *map, const char *key, ov_value value) {
    return ov_map_set_text(map, key, value);
}

// Counts above INT64_MAX become floating-point numbers, which keeps their size and sign but not
// every digit.
ov_value zws_count_value(uint64_t count) {
    return count <= static_cast<uint64_t>(INT64_MAX) ? ov_value_integer(static_cast<int64_t>(count))
                                                     : ov_value_number(static_cast<double>(count));
}

// Leaves the event zeroed, so freeing it again does nothing. The queueing functions rely on this:
// they free their local event whether or not the queue took it.
void zws_event_free(zws_event *event) {
    std::free(event->text);
    std::free(event->data);
    *event = {};
}

// Frees the events but keeps the array and its capacity for reuse.
void zws_events_clear_locked(zws_client *client) {
    for (uint64_t i = 0; i < client->eventCount; ++i) {
        zws_event_free(&client->events[i]);
    }
    client->eventCount = 0;
    client->receiveQueuedBytes = 0;
}

// Call with the lock held. On true the queue owns the event's buffers and *event is zeroed; on
// false the caller still owns them. A reliable queue may release the lock while it waits for room,
// so anything read from the client before the call may be out of date after it.
bool zws_queue_event_locked(zws_client *client, zws_event *event) {
    const uint64_t weight = client->flowControlled ? event_weight(event) : 0;
    if (!client->flowControlled) {
        // The test for a non-empty queue keeps drop_oldest away from an empty array when the limit
        // is 0.
        if (client->eventCount != 0 && client->eventCount >= client->queueLimit) {
            drop_oldest(client);
        }
    } else {
        // zws_client_set_flow_control's checks make this difference larger than the message limit,
        // so it cannot wrap.
        const uint64_t usable = client->receiveBudgetBytes - client->receiveReservedBytes;
        // Such an event would not fit even in an empty queue, so waiting or dropping others could
        // never make room for it.
        if (weight > usable) {
            return false;
        }
        // Count and weight are both bounded. With 1000 usable and 950 queued, a 60-byte text
        // weighs 61, more than the 50 left, so the loop waits or drops. The queued weight never
        // passes the usable amount, so the subtraction does not wrap.
        while (client->eventCount >= client->queueLimit ||
               weight > usable - client->receiveQueuedBytes) {
            if (client->reliable) {
                // Once a stop or close is asked for, the event is refused instead of holding up
                // the worker until a reader makes room.
                if (client->stopRequested || client->closeRequested) {
                    return false;
                }
                // Counts wait slices, not blocked events: one event that waits through three
                // slices adds 3.
                client->pressureWaits += 1;
                (void)ov_platform_condition_wait_ms(client->signal, client->lock, kPressureSliceMs);
            } else {
                // The queue can be empty while weight is still charged, because zws_receive_event
                // keeps an event's weight until it has been converted. There is then nothing left
                // to drop, so the new event is refused.
                if (client->eventCount == 0) {
                    return false;
                }
                drop_oldest(client);
            }
        }
    }
    if (client->eventCount == client->eventCapacity) {
        // Doubles from 16 up to the queue limit: with a limit of 20 the array goes from 16 to 20,
        // not 32.
        uint64_t capacity = client->eventCount == 0 ? 16 : client->eventCount * 2;
        if (capacity > client->queueLimit) {
            capacity = client->queueLimit;
        }
        if (capacity <= client->eventCount) {
            return false;
        }
        zws_event *grown = static_cast<zws_event *>(
            std::realloc(client->events, static_cast<size_t>(capacity) * sizeof(zws_event)));
        if (grown == nullptr) {
            return false;
        }
        // Stored only after realloc succeeds; on failure the old array and its events remain
        // valid.
        client->events = grown;
        client->eventCapacity = capacity;
    }
    if (client->flowControlled) {
        client->receiveQueuedBytes += weight;
    }
    client->events[client->eventCount++] = *event;
    *event = {};
    // Wakes readers in zws_receive_event and zws_wait_events, which wait on the same signal as a
    // reliable queue waiting for room.
    ov_platform_condition_broadcast(client->signal);
    return true;
}

// Makes every copy before taking the lock, so the lock is not held while a large message is
// copied. Returns false if an allocation fails or the queue refuses the event; the counters and
// the last message then stay as they were.
bool zws_queue_message_event(zws_client *client, int32_t kind, const uint8_t *bytes,
                             uint64_t length) {
    zws_event event{};
    event.kind = kind;
    event.size = length;
    char *last = nullptr;
    uint64_t last_length = 0;
    if (kind == ZWS_EVENT_BINARY) {
        // An empty binary message is queued with a null data pointer and size 0.
        if (length != 0) {
            event.data = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
            if (event.data == nullptr) {
                return false;
            }
            std::memcpy(event.data, bytes, static_cast<size_t>(length));
        }
    } else {
        event.text = ov_try_strndup(reinterpret_cast<const char *>(bytes), length);
        if (event.text == nullptr) {
            return false;
        }
        if (kind == ZWS_EVENT_TEXT) {
            // With flow control the last message keeps its full received length; otherwise it ends
            // at the first zero byte. The mode can be read without the lock because it can be set
            // only before the client starts.
            last_length = client->flowControlled ? length : std::strlen(event.text);
            last = ov_try_strndup(event.text, last_length);
            if (last == nullptr) {
                zws_event_free(&event);
                return false;
            }
        }
    }
    event.timestamp = wall_ms();
    ov_platform_mutex_lock(client->lock);
    const bool queued = zws_queue_event_locked(client, &event);
    if (queued) {
        client->receivedMessages += 1;
        client->receivedBytes += length;
        if (last != nullptr) {
            std::free(client->lastMessage);
            client->lastMessage = last;
            client->lastMessageLength = last_length;
            last = nullptr;
        }
    }
    ov_platform_mutex_unlock(client->lock);
    // Frees the copy only if it was not handed to the client, since last is null after the
    // handover.
    std::free(last);
    zws_event_free(&event);
    return queued;
}

void zws_queue_close_event(zws_client *client, uint16_t code, const uint8_t *reason,
                           uint64_t reason_length, uint8_t clean) {
    zws_event event{};
    event.kind = ZWS_EVENT_CLOSED;
    event.text = ov_try_strndup(reinterpret_cast<const char *>(reason), reason_length);
    // If the reason cannot be copied, an empty one is tried; if that fails too, the event is
    // queued without text and zws_event_to_map reports an empty reason.
    if (event.text == nullptr) {
        event.text = ov_try_strdup("");
    }
    event.code = code;
    event.clean = clean;
    event.timestamp = wall_ms();
    char *copy = ov_try_strdup(event.text != nullptr ? event.text : "", "");
    ov_platform_mutex_lock(client->lock);
    client->lastCloseCode = code;
    if (copy != nullptr) {
        std::free(client->lastCloseReason);
        client->lastCloseReason = copy;
    }
    (void)zws_queue_event_locked(client, &event);
    // Runs even when the queue refused the event, so the state leaves open in either case.
    leave_open_locked(client);
    ov_platform_mutex_unlock(client->lock);
    zws_event_free(&event);
}

void zws_worker_record_error(zws_client *client, const char *message) {
    const char *text = message != nullptr ? message : "WebSocket operation failed";
    zws_event event{};
    event.kind = ZWS_EVENT_ERROR;
    event.text = ov_try_strdup(text, "");
    event.timestamp = wall_ms();
    char *copy = ov_try_strdup(text, "");
    ov_platform_mutex_lock(client->lock);
    if (copy != nullptr) {
        std::free(client->lastError);
        client->lastError = copy;
    }
    // If the text could not be allocated no event is queued, but the state still leaves open
    // below.
    if (event.text != nullptr) {
        (void)zws_queue_event_locked(client, &event);
    }
    leave_open_locked(client);
    ov_platform_mutex_unlock(client->lock);
    zws_event_free(&event);
}

// Takes no lock itself, so the caller must keep senders and the worker off the queue. The count
// and the charged bytes are reset together with the list, which keeps the send budget in step with
// what is queued.
void zws_outgoing_free_all(zws_client *client) {
    zws_outgoing *message = client->sendFirst;
    while (message != nullptr) {
        zws_outgoing *next = message->next;
        std::free(message->payload);
        std::free(message);
        message = next;
    }
    client->sendFirst = nullptr;
    client->sendLast = nullptr;
    client->pendingSends = 0;
    client->sendBufferedBytes = 0;
}

bool zws_queue_outgoing(zws_client *client, uint32_t opcode, const uint8_t *bytes, uint64_t length,
                        const ov_value *byte_array, zarno_websocket_error *error) {
    // WebSocket opcodes from close upwards are control frames, which have their own, smaller
    // payload limit.
    const bool control = opcode >= OV_NET_WS_OPCODE_CLOSE;
    if ((!control && length > client->maxMessageBytes) ||
        (control && length > OV_NET_WS_CONTROL_MAX)) {
        return zws_fail(error, ZWS_CONFIG_ERROR, "outgoing WebSocket message exceeds %u bytes",
                        client->maxMessageBytes);
    }
    // Every element is checked before anything is allocated, so the copy loop below can cast each
    // one without testing it again.
    if (byte_array != nullptr) {
        for (uint64_t i = 0; i < length; ++i) {
            if (!is_byte(ov_array_at(byte_array, i))) {
                return zws_fail(error, ZWS_INVALID_ARGUMENT,
                                "binary WebSocket data must be an ARRAY of integers 0..255");
            }
        }
    }
    // A 100-byte message is charged 264. Even an empty one costs 64, so a stream of empty messages
    // still uses up the budget.
    const uint64_t charge = 2 * length + 64;
    ov_platform_mutex_lock(client->lock);
    // This early test spares the allocation and copy when the message would be refused anyway; it
    // reserves nothing.
    const bool admissible = send_admissible_locked(client, charge, error);
    ov_platform_mutex_unlock(client->lock);
    if (!admissible) {
        return false;
    }
    // Copied outside the lock: the worker only reads the queue's ends under it.
    zws_outgoing *message = static_cast<zws_outgoing *>(std::calloc(1, sizeof(zws_outgoing)));
    if (message != nullptr && length != 0) {
        message->payload = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(length)));
        if (message->payload == nullptr) {
            std::free(message);
            message = nullptr;
        } else if (byte_array != nullptr) {
            for (uint64_t i = 0; i < length; ++i) {
                message->payload[i] = static_cast<uint8_t>(ov_array_at(byte_array, i)->as.integer);
            }
        } else {
            std::memcpy(message->payload, bytes, static_cast<size_t>(length));
        }
    }
    if (message == nullptr) {
        return zws_fail(error, ZWS_OUT_OF_MEMORY, "cannot allocate outgoing WebSocket message");
    }
    message->opcode = opcode;
    message->length = length;
    ov_platform_mutex_lock(client->lock);
    // The state may have moved while the copy was made; test again before appending.
    if (!send_admissible_locked(client, charge, error)) {
        ov_platform_mutex_unlock(client->lock);
        std::free(message->payload);
        std::free(message);
        return false;
    }
    if (client->sendLast != nullptr) {
        client->sendLast->next = message;
    } else {
        client->sendFirst = message;
    }
    client->sendLast = message;
    client->pendingSends += 1;
    if (client->flowControlled) {
        client->sendBufferedBytes += charge;
    }
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
    zws_wake_worker(client);
    return true;
}

bool zws_event_to_map(const zws_client *client, const zws_event *event, ov_value *out) {
    ov_value map = ov_value_map();
    bool ok = zws_map_set(&map, "type", ov_value_string(kind_name(event->kind))) &&
              zws_map_set(&map, "timestamp", zws_count_value(event->timestamp));
    const char *text = event->text != nullptr ? event->text : "";
    // With flow control the text is passed on with its full length, including zero bytes.
    // Otherwise it ends at the first zero byte, while "size" still reports the received length.
    const bool whole = client->flowControlled && event->text != nullptr;
    switch (event->kind) {
    case ZWS_EVENT_CONNECTED:
        ok = ok && zws_map_set(&map, "protocol", ov_value_string(text));
        break;
    case ZWS_EVENT_TEXT:
    case ZWS_EVENT_PONG:
        ok = ok &&
             zws_map_set(&map, "text",
                         whole ? ov_value_string_n(text, event->size) : ov_value_string(text)) &&
             zws_map_set(&map, "size", zws_count_value(event->size));
        break;
    case ZWS_EVENT_BINARY: {
        ov_value data = ov_value_array();
        for (uint64_t i = 0; ok && i < event->size; ++i) {
            ok = ov_array_append(&data, ov_value_integer(event->data[i]));
        }
        ok = ok && zws_map_set(&map, "data", data);
        // The array is released here only when it did not get into the map; after that the map
        // owns it.
        if (!ok) {
            ov_value_release(&data);
        }
        ok = ok && zws_map_set(&map, "size", zws_count_value(event->size));
        break;
    }
    case ZWS_EVENT_CLOSED:
        ok = ok && zws_map_set(&map, "code", ov_value_integer(event->code)) &&
             zws_map_set(&map, "reason", ov_value_string(text)) &&
             zws_map_set(&map, "clean", ov_value_logical(event->clean != 0));
        break;
    case ZWS_EVENT_ERROR:
        ok = ok && zws_map_set(&map, "message", ov_value_string(text));
        break;
    case ZWS_EVENT_RECONNECTING:
        ok = ok && zws_map_set(&map, "attempt", ov_value_integer(event->attempt)) &&
             zws_map_set(&map, "delayMs", ov_value_integer(event->delayMs));
        break;
    default:
        break;
    }
    if (!ok) {
        ov_value_release(&map);
        return false;
    }
    *out = map;
    return true;
}

// Returns true with a null value when no matching event came in time; false means that the
// conversion failed. A negative filter takes any kind, and events that do not match stay queued in
// their order.
bool zws_receive_event(zws_client *client, uint64_t timeout_ms, int32_t kind_filter, ov_value *out,
                       zarno_websocket_error *error) {
    *out = ov_value_null();
    const uint64_t start = zws_now_ms();
    // A timeout too large to add to the clock is cut to UINT64_MAX instead of wrapping to a
    // deadline in the past.
    const uint64_t deadline = timeout_ms > UINT64_MAX - start ? UINT64_MAX : start + timeout_ms;
    zws_event event{};
    bool found = false;
    ov_platform_mutex_lock(client->lock);
    for (;;) {
        for (uint64_t i = 0; i < client->eventCount; ++i) {
            if (kind_filter < 0 || client->events[i].kind == kind_filter) {
                // The buffers now belong to the local copy, so the event can be converted without
                // the lock. Its weight stays charged until the conversion is done, because its
                // memory is still in use.
                event = client->events[i];
                remove_event_at(client, i);
                found = true;
                break;
            }
        }
        // The time is checked after the scan, so a timeout of 0 still looks through the queue
        // once. A wake for another reason just scans again and waits for what is left of the time.
        const uint64_t now = zws_now_ms();
        if (found || timeout_ms == 0 || now >= deadline) {
            break;
        }
        (void)ov_platform_condition_wait_ms(client->signal, client->lock, deadline - now);
    }
    ov_platform_mutex_unlock(client->lock);
    if (!found) {
        return true;
    }
    const bool converted = zws_event_to_map(client, &event, out);
    ov_platform_mutex_lock(client->lock);
    if (client->flowControlled) {
        client->receiveQueuedBytes -= event_weight(&event);
    }
    // Lets a reliable queue waiting for room test again, now that a place and the weight are free.
    ov_platform_condition_broadcast(client->signal);
    ov_platform_mutex_unlock(client->lock);
    // The event is gone even if its conversion failed; it is not put back in the queue.
    zws_event_free(&event);
    if (!converted) {
        return zws_fail(error, ZWS_OUT_OF_MEMORY,
                        "cannot convert WebSocket event to a Zarno value");
    }
    return true;
}

// Waits at most once, and takes no event. The result says whether the queue holds anything on
// return, not whether the time ran out.
bool zws_wait_events(zws_client *client, uint64_t timeout_ms) {
    ov_platform_mutex_lock(client->lock);
    if (timeout_ms != 0 && client->eventCount == 0) {
        (void)ov_platform_condition_wait_ms(client->signal, client->lock, timeout_ms);
    }
    const bool queued = client->eventCount != 0;
    ov_platform_mutex_unlock(client->lock);
    return queued;
}

bool zarno_websocket_set_flow_control(const ov_value *value, uint64_t receive_budget_bytes,
                                      uint64_t send_budget_bytes, bool reliable,
                                      zarno_websocket_error *error) {
    zws_client *c = zws_client_of(value);
    if (c == nullptr) {
        return false;
    }
    // With a queue limit of 100 and a message limit of 65536 this is 12800 + 524288 + 524288 =
    // 1061376 bytes.
    const uint64_t reserved =
        uint64_t{c->queueLimit} * 128 + uint64_t{c->maxMessageBytes} * 8 + 524288;
    // The budget is compared with the reserve before the subtraction, which would otherwise wrap.
    // What remains must exceed the message limit because a text weighs its length plus one. With
    // the numbers above, the receive budget must be over 1126912 and the send budget at least
    // 131136, enough for one message of the largest size.
    bool ok = receive_budget_bytes <= ZWS_FLOW_MAX_BUDGET &&
              send_budget_bytes <= ZWS_FLOW_MAX_BUDGET && receive_budget_bytes >= reserved &&
              receive_budget_bytes - reserved > c->maxMessageBytes &&
              send_budget_bytes >= 2 * uint64_t{c->maxMessageBytes} + 64 &&
              std::strlen(c->url) <= ZWS_FLOW_MAX_URL &&
              std::strlen(c->subprotocols) <= ZWS_FLOW_MAX_SUBPROTOCOLS &&
              c->headers.count <= ZWS_FLOW_MAX_PAIRS &&
              c->queryParameters.count <= ZWS_FLOW_MAX_PAIRS;
    for (const zws_pairs *pairs : {&c->headers, &c->queryParameters}) {
        for (uint64_t i = 0; ok && i < pairs->count; ++i) {
            ok = std::strlen(pairs->items[i].name) <= ZWS_FLOW_MAX_NAME &&
                 std::strlen(pairs->items[i].value) <= ZWS_FLOW_MAX_VALUE;
        }
    }
    if (ok) {
        ov_platform_mutex_lock(c->lock);
        // Events queued without flow control add no weight, yet removing them with it would
        // subtract some and wrap the count. The mode can therefore change only while both queues
        // are empty and no worker exists.
        ok = !c->started && c->worker == nullptr && c->state == ZWS_CLOSED &&
             c->eventCount == 0 && c->pendingSends == 0;
        if (ok) {
            c->flowControlled = 1;
            c->reliable = reliable ? 1 : 0;
            c->receiveBudgetBytes = receive_budget_bytes;
            c->receiveReservedBytes = reserved;
            c->sendBudgetBytes = send_budget_bytes;
        }
        ov_platform_mutex_unlock(c->lock);
    }
    if (!ok) {
        return zws_fail(error, ZWS_CONFIG_ERROR,
                        "flow control requires a new client, bounded headers and sufficient "
                        "working/queue byte budgets");
    }
    return true;
}
