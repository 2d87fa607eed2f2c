// The statement frame of ZARNOFIND: the eleven arguments and their checks, the three kinds of
// source, the division of a source into units (lines, words, matches, the whole text), the
// selectors with their ring queue, and the results of INTO, COUNT, ITERATE and VALIDATE.
//
// Units never copy text. A unit of a TEXT source or of a text read whole borrows from that
// text, which lives for the run; a unit of a streamed FILE line holds a reference to the line's
// STRING, so that LAST and EXCEPT_LAST can keep it in their queue after the next line is read.
// A path source naming a regular file is read by the engine itself where it can vouch for what
// the file module would hand over: whole for REPLACE, SPLIT and MATCHES, in blocks for lines
// and words. A unit of a block borrows it until the next block is read, so only the selectors
// that keep no unit read that way; everything the engine cannot vouch for goes to the module.
//
// Lines and columns of occurrences and words are counted on from the previous one, never
// recounted from the start of the text or line, so a walk stays linear in the text.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

#include "vm/find_contract.h"
#include "modules/file/file.h"
#include "modules/find/find.h"
#include "modules/find/find_internal.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/regular_file.h"

namespace {

constexpr int64_t kSelectorLimit = 1000000;
constexpr uint64_t kOccurrenceLimit = 10000000;
constexpr char kWordPattern[] = "[\\p{L}\\p{M}\\p{N}_]+";

enum zf_unit_kind : uint32_t {
    ZF_LINES = 1,
    ZF_WORDS = 2,
    ZF_MATCHES = 3,
    ZF_TEXT = 4,
};

enum zf_operation : uint32_t {
    ZF_INTO = 1,
    ZF_COUNT,
    ZF_ITERATE,
    ZF_REPLACE,
    ZF_SPLIT,
    ZF_VALIDATE,
};

// The keys of a detail MAP, in their order. A statement makes each key STRING, and the
// "Source" STRING, once and every MAP holds a reference: a MAP then costs its own node and
// entries, the unit's text and the integers, which are inline.
enum zf_detail_key : uint32_t {
    ZF_KEY_VALUE,
    ZF_KEY_SOURCE,
    ZF_KEY_LINE,
    ZF_KEY_COLUMN,
    ZF_KEY_START,
    ZF_KEY_END,
    ZF_KEY_LENGTH,
    ZF_KEY_UNIT_INDEX,
    ZF_KEY_MATCH_INDEX,
    ZF_KEY_GROUPS,
    ZF_KEY_NAMED_GROUPS,
    ZF_KEY_COUNT,
};

constexpr const char *kDetailKeys[ZF_KEY_COUNT] = {
    "Value", "Source",     "Line",       "Column", "Start",      "End",
    "Length", "UnitIndex", "MatchIndex", "Groups", "NamedGroups",
};

struct zf_unit {
    const char *text;  // borrowed from the run's text or from `holder`
    uint64_t length;
    ov_value holder;  // the STRING that holds `text`, or NULL when the run's text does
    uint64_t start;
    uint64_t end;
    uint64_t next;
    uint64_t ordinal;
    uint64_t line;
    uint64_t column;
    bool matched;  // the unit is itself a match; the condition is not evaluated again
    zf_captures captures;
};

struct zf_unit_queue {
    zf_unit *units = nullptr;
    uint64_t capacity = 0;
    uint64_t oldest = 0;
    uint64_t count = 0;
};

struct zf_source {
    ov_value held = ov_value_null();  // the FILE (FILE and PATH sources)
    bool file = false;
    bool opened_here = false;
    const char *text = nullptr;  // TEXT: borrowed
    uint64_t length = 0;
    char *label = nullptr;
};

struct zf_run_state {
    ov_execution_context *context;
    zf_condition *tree = nullptr;
    zarno_regex_budget budget{};
    uint32_t selector = ZF_ALL;
    uint64_t n = 0;
    uint64_t s = 1;
    uint64_t limit = 0;
    bool has_limit = false;
    bool details = false;
    bool count_only = false;
    bool stop = false;
    // The text the units come from is valid UTF-8: read through the file module, which refuses
    // anything else, or a TEXT checked once.
    bool valid = false;
    uint64_t results = 0;
    ov_value array = ov_value_null();
    const char *label = "";
    zf_unit_queue queue;
    zarno_regex_error *error;
    // Detail MAPs: their shared key and "Source" STRINGs (made with the first MAP).
    ov_value detail_keys[ZF_KEY_COUNT] = {};
    ov_value source_text = ov_value_null();
    // The bytes gathered so far as zf_gather_charge counts them, and what the statement may
    // gather; the recent short result STRINGs, which equal texts share (zf_result_string).
    uint64_t gathered = 0;
    uint64_t gather_limit = 0;
    ov_value *texts = nullptr;
};

void zf_unit_free(zf_unit *unit) {
    ov_value_release(&unit->holder);
    zf_capture_release(&unit->captures);
}

void zf_unit_set(zf_unit *unit, const char *text, uint64_t length, const ov_value *holder,
                 uint64_t start, uint64_t end, uint64_t next, uint64_t ordinal, uint64_t line,
                 uint64_t column) {
    unit->text = text;
    unit->length = length;
    unit->holder = holder != nullptr ? ov_value_copy(*holder) : ov_value_null();
    unit->start = start;
    unit->end = end;
    unit->next = next;
    unit->ordinal = ordinal;
    unit->line = line < 1 ? 1 : line;
    unit->column = column < 1 ? 1 : column;
    unit->matched = false;
    unit->captures = zf_captures{};
}

// ---- results ----

// What a detail MAP costs beyond its texts, as the runtime lays it out: the MAP node and its
// entry array (sixteen entries once eleven are stored), the "Value" STRING node and the two
// containers for the groups; a group adds an ARRAY slot and a STRING node, a named group a map
// entry and its key. Used to bound what one statement gathers, so an estimate.
constexpr uint64_t kDetailBytes = 96 + 16 * sizeof(ov_map_entry) + 96 + 2 * 96 + 8 * 16;
constexpr uint64_t kGroupBytes = 16 + 96;
constexpr uint64_t kNamedGroupBytes = sizeof(ov_map_entry) + 96;

bool zf_detail_put(zf_run_state *state, ov_value *map, uint32_t key, ov_value value) {
    return ov_map_set(map, ov_value_copy(state->detail_keys[key]), value);
}

bool put_integer(zf_run_state *state, ov_value *map, uint32_t key, uint64_t value,
                 const char *label) {
    if (value > static_cast<uint64_t>(INT64_MAX)) {
        zf_error_set(state->error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, value, "ZRG1701",
                     "%s exceeds the supported INTEGER range", label);
        return false;
    }
    if (!zf_detail_put(state, map, key, ov_value_integer(static_cast<int64_t>(value)))) {
        zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot construct detailed FIND result");
        return false;
    }
    return true;
}

// A streamed line that is the whole unit is its own result.
bool unit_is_holder(const zf_unit *unit) {
    return unit->holder.kind == OV_VALUE_STRING &&
           ov_value_string_data(&unit->holder) == unit->text &&
           ov_value_string_length(&unit->holder) == unit->length;
}

ov_value unit_string(const zf_unit *unit) {
    return unit_is_holder(unit) ? ov_value_copy(unit->holder)
                                : ov_value_string_n(unit->text, unit->length);
}

// The unit's text for "Value": group 0 of the captures when that is the same text (a unit that
// is itself a match), so that the MAP and its "Groups" share one STRING.
ov_value zf_detail_value(const zf_unit *unit) {
    if (unit->captures.present) {
        const ov_value *whole = ov_array_at(&unit->captures.groups, 0);
        if (whole != nullptr && whole->kind == OV_VALUE_STRING &&
            ov_value_string_length(whole) == unit->length &&
            std::memcmp(ov_value_string_data(whole), unit->text, unit->length) == 0) {
            return ov_value_copy(*whole);
        }
    }
    return unit_string(unit);
}

// Takes `bytes` from what the statement may gather; false once that is passed.
bool zf_gather_charge(zf_run_state *state, uint64_t bytes) {
    if (bytes > state->gather_limit - state->gathered) {
        return false;
    }
    state->gathered += bytes;
    return true;
}

// Counts the MAP against what the statement may gather; false once that is passed.
bool zf_detail_charge(zf_run_state *state, const zf_unit *unit) {
    uint64_t bytes = kDetailBytes + unit->length;
    if (unit->captures.present) {
        const uint64_t groups = ov_array_count(&unit->captures.groups);
        for (uint64_t i = 0; i < groups; ++i) {
            bytes += kGroupBytes + ov_value_string_length(ov_array_at(&unit->captures.groups, i));
        }
        const uint64_t named = ov_map_count(&unit->captures.named);
        for (uint64_t i = 0; i < named; ++i) {
            bytes += kNamedGroupBytes +
                     ov_value_string_length(&ov_map_entry_item(&unit->captures.named, i)->key);
        }
    }
    if (!zf_gather_charge(state, bytes)) {
        zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, state->gather_limit, "ZRG1600",
                     "cannot allocate detailed FIND result");
        return false;
    }
    return true;
}

// A gathered STRING costs its node (in a 96-byte chunk), its bytes and NUL (in a chunk of at
// least 32) and its ARRAY slot, twice over while the array doubles. Short results repeat (the
// same word, a blank line, one match text): those seen recently are kept in a small table by
// their text, and an equal one is the same STRING again, for the slot alone.
constexpr uint64_t kStringNodeBytes = 96;
constexpr uint64_t kSlotBytes = 2 * sizeof(ov_value);
constexpr uint64_t kSharedTextMost = 64;
constexpr uint64_t kTextSlots = 4096;

uint64_t zf_text_slot(const char *text, uint64_t length) {
    uint64_t hash = 14695981039346656037ull;
    for (uint64_t i = 0; i < length; ++i) {
        hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ull;
    }
    return (hash ^ (hash >> 29)) % kTextSlots;
}

bool zf_result_refused(zf_run_state *state) {
    zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, state->gather_limit, "ZRG1600",
                 "cannot allocate FIND result string");
    return false;
}

// The result STRING of a unit without details, charged against what the statement may gather.
bool zf_result_string(zf_run_state *state, const zf_unit *unit, ov_value *out) {
    ov_value *slot = nullptr;
    if (unit->length <= kSharedTextMost) {
        if (state->texts == nullptr) {
            state->texts = static_cast<ov_value *>(std::calloc(kTextSlots, sizeof(ov_value)));
        }
        if (state->texts != nullptr) {
            slot = &state->texts[zf_text_slot(unit->text, unit->length)];
        }
    }
    if (slot != nullptr && slot->kind == OV_VALUE_STRING &&
        ov_value_string_length(slot) == unit->length &&
        std::memcmp(ov_value_string_data(slot), unit->text, unit->length) == 0) {
        if (!zf_gather_charge(state, kSlotBytes)) {
            return zf_result_refused(state);
        }
        *out = ov_value_copy(*slot);
        return true;
    }
    const uint64_t bytes = unit->length + 1 < 32 ? 32 : (unit->length + 16) / 16 * 16;
    if (!zf_gather_charge(state, kStringNodeBytes + bytes + kSlotBytes)) {
        return zf_result_refused(state);
    }
    if (unit_is_holder(unit)) {
        *out = ov_value_copy(unit->holder);
    } else if (!ov_value_string_in(nullptr, unit->text, unit->length, out)) {
        return zf_result_refused(state);
    }
    if (slot != nullptr) {
        ov_value_release(slot);
        *slot = ov_value_copy(*out);
    }
    return true;
}

void zf_detail_keys(zf_run_state *state) {
    if (state->detail_keys[0].kind == OV_VALUE_STRING) {
        return;
    }
    for (uint32_t key = 0; key < ZF_KEY_COUNT; ++key) {
        state->detail_keys[key] = ov_value_string(kDetailKeys[key]);
    }
    state->source_text = ov_value_string(state->label);
}

bool zf_detail_map(zf_run_state *state, zf_unit *unit, ov_value *out) {
    if (!zf_detail_charge(state, unit)) {
        return false;
    }
    zf_detail_keys(state);
    uint64_t match_start = 0;
    uint64_t match_end = unit->length;
    if (unit->captures.present) {
        match_start = unit->captures.start <= unit->length ? unit->captures.start : unit->length;
        match_end = unit->captures.end >= match_start && unit->captures.end <= unit->length
                        ? unit->captures.end
                        : unit->length;
    }
    ov_value map = ov_value_map();
    const uint64_t column = unit->column + zf_count_characters(unit->text, 0, match_start);
    bool ok = zf_detail_put(state, &map, ZF_KEY_VALUE, zf_detail_value(unit)) &&
              zf_detail_put(state, &map, ZF_KEY_SOURCE, ov_value_copy(state->source_text));
    if (!ok) {
        zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot construct detailed FIND result");
    }
    ok = ok && put_integer(state, &map, ZF_KEY_LINE, unit->line, "FIND Line") &&
         put_integer(state, &map, ZF_KEY_COLUMN, column, "FIND Column") &&
         put_integer(state, &map, ZF_KEY_START, unit->start + match_start, "FIND Start") &&
         put_integer(state, &map, ZF_KEY_END, unit->start + match_end, "FIND End") &&
         put_integer(state, &map, ZF_KEY_LENGTH, match_end - match_start, "FIND Length") &&
         put_integer(state, &map, ZF_KEY_UNIT_INDEX, unit->ordinal, "FIND UnitIndex") &&
         put_integer(state, &map, ZF_KEY_MATCH_INDEX, state->results, "FIND MatchIndex");
    if (ok) {
        ov_value groups = ov_value_null();
        ov_value named = ov_value_null();
        if (unit->captures.present) {
            groups = unit->captures.groups;
            named = unit->captures.named;
            unit->captures = zf_captures{};
        } else {
            groups = ov_value_array();
            named = ov_value_map();
        }
        ok = zf_detail_put(state, &map, ZF_KEY_GROUPS, groups);
        ok = zf_detail_put(state, &map, ZF_KEY_NAMED_GROUPS, named) && ok;
        if (!ok) {
            zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot construct detailed FIND result");
        }
    }
    if (!ok) {
        ov_value_release(&map);
        return false;
    }
    *out = map;
    return true;
}

// The result of a unit, appended to the result ARRAY. Building it is not regex time: the budget
// gets back what it took, and what results hold is bounded by the memory a statement may gather.
bool zf_build_result(zf_run_state *state, zf_unit *unit) {
    ov_value result = ov_value_null();
    if (state->details) {
        if (!zf_detail_map(state, unit, &result)) {
            return false;
        }
    } else if (!zf_result_string(state, unit, &result)) {
        return false;
    }
    if (!ov_array_append(&state->array, result)) {
        zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot append FIND result");
        return false;
    }
    return true;
}

bool zf_append_result(zf_run_state *state, zf_unit *unit) {
    if (state->results == UINT64_MAX) {
        zf_error_set(state->error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, 0, "ZRG1701",
                     "FIND result count overflow");
        return false;
    }
    ++state->results;
    if (!state->count_only) {
        const uint64_t began = zarno_regex_budget_clock();
        const bool built = zf_build_result(state, unit);
        zarno_regex_budget_credit(&state->budget, zarno_regex_budget_clock() - began);
        if (!built) {
            return false;
        }
    }
    if (state->has_limit && state->results >= state->limit) {
        state->stop = true;
    }
    return true;
}

bool zf_evaluate_unit(zf_run_state *state, zf_unit *unit) {
    if (unit->matched) {
        return zf_append_result(state, unit);
    }
    bool holds = false;
    if (!zf_condition_eval(state->tree, &state->budget, unit->text, unit->length, state->valid,
                           state->details ? &unit->captures : nullptr, &holds, state->error)) {
        return false;
    }
    return !holds || zf_append_result(state, unit);
}

// ---- selectors ----

bool zf_queue_push(zf_run_state *state, zf_unit *unit) {
    zf_unit_queue *queue = &state->queue;
    if (queue->count == queue->capacity) {
        uint64_t capacity = queue->capacity == 0 ? 8 : queue->capacity;
        while (capacity < queue->count + 1) {
            capacity *= 2;
        }
        auto *units = static_cast<zf_unit *>(std::calloc(capacity, sizeof(zf_unit)));
        if (units == nullptr) {
            zf_error_set(state->error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot allocate FIND selector buffer");
            return false;
        }
        for (uint64_t i = 0; i < queue->count; ++i) {
            units[i] = queue->units[(queue->oldest + i) % queue->capacity];
        }
        std::free(queue->units);
        queue->units = units;
        queue->capacity = capacity;
        queue->oldest = 0;
    }
    queue->units[(queue->oldest + queue->count) % queue->capacity] = *unit;
    ++queue->count;
    *unit = zf_unit{};
    return true;
}

zf_unit zf_queue_pop(zf_unit_queue *queue) {
    zf_unit unit = queue->units[queue->oldest];
    queue->units[queue->oldest] = zf_unit{};
    queue->oldest = (queue->oldest + 1) % queue->capacity;
    --queue->count;
    return unit;
}

void zf_queue_free(zf_unit_queue *queue) {
    while (queue->count > 0) {
        zf_unit unit = zf_queue_pop(queue);
        zf_unit_free(&unit);
    }
    std::free(queue->units);
    *queue = zf_unit_queue{};
}

// Takes over the unit: it is evaluated, queued or dropped.
bool zf_select_unit(zf_run_state *state, zf_unit *unit) {
    bool ok = true;
    if (state->stop) {
        zf_unit_free(unit);
        return true;
    }
    const uint64_t k = unit->ordinal;
    switch (state->selector) {
    case ZF_ALL:
        ok = zf_evaluate_unit(state, unit);
        break;
    case ZF_FIRST:
        if (k <= state->n) {
            ok = zf_evaluate_unit(state, unit);
        }
        if (k >= state->n) {
            state->stop = true;
        }
        break;
    case ZF_LAST:
        ok = zf_queue_push(state, unit);
        if (ok && state->queue.count > state->n) {
            zf_unit oldest = zf_queue_pop(&state->queue);
            zf_unit_free(&oldest);
        }
        break;
    case ZF_ALTERNATE:
        if (k >= state->s && (k - state->s) % 2 == 0) {
            ok = zf_evaluate_unit(state, unit);
        }
        break;
    case ZF_EXCEPT_FIRST:
        if (k > state->n) {
            ok = zf_evaluate_unit(state, unit);
        }
        break;
    case ZF_EXCEPT_LAST:
        ok = zf_queue_push(state, unit);
        if (ok && state->queue.count > state->n) {
            zf_unit oldest = zf_queue_pop(&state->queue);
            ok = zf_evaluate_unit(state, &oldest);
            zf_unit_free(&oldest);
        }
        break;
    default:
        zf_error_set(state->error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1300",
                     "invalid FIND selector");
        ok = false;
        break;
    }
    zf_unit_free(unit);
    return ok;
}

bool zf_finish_selector(zf_run_state *state) {
    if (state->selector != ZF_LAST) {
        return true;
    }
    while (state->queue.count > 0 && !state->stop) {
        zf_unit unit = zf_queue_pop(&state->queue);
        const bool ok = zf_evaluate_unit(state, &unit);
        zf_unit_free(&unit);
        if (!ok) {
            return false;
        }
    }
    return true;
}

// ---- sources ----

bool zf_file_error(zarno_regex_error *error, const char *what, const zarno_file_error *file) {
    const char *message = file->message != nullptr && file->message[0] != '\0'
                              ? file->message
                              : "unknown FILE error";
    zf_error_set(error,
                 file->status == ZARNO_FILE_LIMIT_EXCEEDED ? ZARNO_REGEX_LIMIT_EXCEEDED
                                                           : ZARNO_REGEX_FILE_ERROR,
                 file->system_error, 0, file->code[0] != '\0' ? file->code : "ZRG1800", "%s: %s",
                 what, message);
    return false;
}

bool zf_source_open(zf_run_state *state, zf_source *source, const ov_value *value,
                    const char *kind) {
    zarno_regex_error *error = state->error;
    const char *text = nullptr;
    uint64_t length = 0;
    const char *label = nullptr;
    if (ov_ascii_iequal(kind, OV_FIND_SOURCE_TEXT)) {
        if (!zf_string_view(value, &text, &length)) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                         "FIND FROM TEXT requires a STRING");
            return false;
        }
        source->text = text;
        source->length = length;
        label = "<text>";
    } else if (ov_ascii_iequal(kind, OV_FIND_SOURCE_FILE)) {
        if (!zarno_file_value_is(value)) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                         "FIND FROM FILE requires an OPEN() FILE handle");
            return false;
        }
        source->held = ov_value_copy(*value);
        source->file = true;
        label = "<open-file>";
    } else if (ov_ascii_iequal(kind, OV_FIND_SOURCE_PATH)) {
        if (!zf_string_view(value, &text, &length) || length == 0) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                         "FIND FROM requires a non-empty filename");
            return false;
        }
        // The label is the path up to any NUL; OPEN refuses such a path before the system sees it.
        source->label = static_cast<char *>(std::malloc(length + 1));
        if (source->label == nullptr) {
            zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                         "cannot retain FIND filename");
            return false;
        }
        std::memcpy(source->label, text, length);
        source->label[length] = '\0';
        ov_value arguments[2] = {*value, ov_value_string("r")};
        zarno_file_error file_error;
        zarno_file_error_init(&file_error);
        const bool opened = zarno_file_builtin_invoke(state->context, "OPEN", arguments, 2,
                                                      &source->held, &file_error);
        ov_value_release(&arguments[1]);
        if (!opened) {
            zf_file_error(error, "cannot open FIND source", &file_error);
        }
        zarno_file_error_free(&file_error);
        if (!opened) {
            return false;
        }
        source->file = true;
        source->opened_here = true;
        state->label = source->label;
        return true;
    } else {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1002",
                     "unknown FIND source kind '%s'", kind);
        return false;
    }
    source->label = static_cast<char *>(std::malloc(std::strlen(label) + 1));
    if (source->label == nullptr) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate FIND source label");
        return false;
    }
    std::memcpy(source->label, label, std::strlen(label) + 1);
    state->label = source->label;
    return true;
}

// Closes a PATH source's file; a failure is reported only when `report`.
bool zf_source_close(zf_run_state *state, zf_source *source, bool report) {
    bool ok = true;
    if (source->opened_here && !ov_native_resource_is_closed(&source->held)) {
        zarno_file_error file_error;
        zarno_file_error_init(&file_error);
        ov_value ignored = ov_value_null();
        if (!zarno_file_builtin_invoke(state->context, "CLOSEFILE", &source->held, 1, &ignored,
                                       &file_error)) {
            if (report) {
                zf_file_error(state->error, "cannot close FIND source", &file_error);
            }
            ok = false;
        }
        ov_value_release(&ignored);
        zarno_file_error_free(&file_error);
    }
    ov_value_release(&source->held);
    std::free(source->label);
    source->label = nullptr;
    return ok;
}

// The rest of the source as one text (OUT text, length, base position, and the holder of a
// text read from a file).
bool zf_source_read_all(zf_run_state *state, zf_source *source, const char **text,
                        uint64_t *length, uint64_t *base, ov_value *holder) {
    *base = 0;
    if (!source->file) {
        *text = source->text;
        *length = source->length;
        return true;
    }
    zarno_file_error file_error;
    zarno_file_error_init(&file_error);
    bool ok = zarno_file_position(state->context, &source->held, base, &file_error);
    if (!ok) {
        zf_file_error(state->error, "cannot obtain FIND source position", &file_error);
    } else if (!zarno_file_builtin_invoke(state->context, "READ", &source->held, 1, holder,
                                          &file_error)) {
        zf_file_error(state->error, "cannot read FIND source", &file_error);
        ok = false;
    } else if (!zf_string_view(holder, text, length)) {
        zf_error_set(state->error, ZARNO_REGEX_RUNTIME_ERROR, 0, 0, "ZRG1800",
                     "READ() did not return STRING for FIND source");
        ok = false;
    }
    zarno_file_error_free(&file_error);
    return ok;
}

// ---- units ----

struct zf_word_walk {
    zf_leaf_regex pattern{};
    uint64_t counter = 0;
};

// The words of one line: `holder` keeps the line's text alive (NULL: the run's text does).
bool zf_emit_words(zf_run_state *state, zf_word_walk *walk, const char *line, uint64_t length,
                   const ov_value *holder, uint64_t line_start, uint64_t line_number) {
    uint64_t offset = 0;
    uint64_t column = 1;
    uint64_t counted = 0;  // the column above is that of byte `counted`
    bool checked = state->valid;
    zarno_regex_budget_grant(&state->budget, length);
    while (!state->stop && offset <= length) {
        uint32_t options = 0;
        if (checked && zf_may_skip_utf_check(line, length, offset)) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        const int rc = zarno_regex_budget_match(&state->budget, &walk->pattern.program, line,
                                                length, offset, options, walk->pattern.data);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return true;
        }
        if (rc < 0) {
            zf_error_set(state->error, ZARNO_REGEX_MATCH_ERROR, rc, offset, "ZRG1400",
                         "Unicode word tokenization failed with PCRE2 code %d", rc);
            return false;
        }
        checked = true;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(walk->pattern.data);
        const uint64_t start = ov[0];
        const uint64_t end = ov[1];
        if (end < start || end > length || start < offset) {
            zf_error_set(state->error, ZARNO_REGEX_RUNTIME_ERROR, 0, offset, "ZRG1400",
                         "invalid word-token range");
            return false;
        }
        column += zf_count_characters(line, counted, start);
        counted = start;
        zf_unit unit{};
        zf_unit_set(&unit, line + start, end - start, holder, line_start + start,
                    line_start + end, line_start + end, ++walk->counter, line_number, column);
        if (!zf_select_unit(state, &unit)) {
            return false;
        }
        if (!zf_resume_after(line, length, start, end, &offset)) {
            return true;
        }
    }
    return true;
}

// One line of the walk, as a LINES unit or as its words.
bool zf_emit_line(zf_run_state *state, uint32_t unit_kind, zf_word_walk *walk, const char *line,
                  uint64_t length, const ov_value *holder, uint64_t start, uint64_t next,
                  uint64_t number) {
    if (unit_kind == ZF_WORDS) {
        return zf_emit_words(state, walk, line, length, holder, start, number);
    }
    zf_unit unit{};
    zf_unit_set(&unit, line, length, holder, start, start + length, next, number, number, 1);
    return zf_select_unit(state, &unit);
}

// The first `byte` in text[from, length), or `length`.
uint64_t zf_find_byte(const char *text, uint64_t length, uint64_t from, char byte) {
    const void *found = std::memchr(text + from, byte, length - from);
    return found != nullptr ? static_cast<uint64_t>(static_cast<const char *>(found) - text)
                            : length;
}

// Lines of a text held whole, as slices of it. A TEXT source's lines end at LF, CR LF and a
// lone CR; those of a file (`file_lines`) end as READLINE ends them, at LF only, with one CR
// before the LF dropped. Both terminators are found with memchr: the next CR is kept until the
// walk passes it, so the text is scanned once for each.
bool zf_execute_text_lines(zf_run_state *state, uint32_t unit_kind, zf_word_walk *walk,
                           const char *text, uint64_t length, bool file_lines) {
    uint64_t position = 0;
    uint64_t number = 0;
    uint64_t next_lf = zf_find_byte(text, length, 0, '\n');
    uint64_t next_cr = file_lines ? length : zf_find_byte(text, length, 0, '\r');
    while (position < length && !state->stop) {
        if (next_lf < position) {
            next_lf = zf_find_byte(text, length, position, '\n');
        }
        if (next_cr < position) {
            next_cr = zf_find_byte(text, length, position, '\r');
        }
        uint64_t end = next_lf < next_cr ? next_lf : next_cr;
        uint64_t next = end < length ? end + 1 : length;
        if (!file_lines && end == next_cr && next < length && text[next] == '\n') {
            ++next;  // CR LF
        }
        if (file_lines && end < length && end > position && text[end - 1] == '\r') {
            --end;
        }
        if (!zf_emit_line(state, unit_kind, walk, text + position, end - position, nullptr,
                          position, next, ++number)) {
            return false;
        }
        position = next;
    }
    return true;
}

// Lines of a path source that names a regular file, read in blocks and cut in place: no
// STRING and no call into the file module per line. A line is taken only when READLINE would
// take it as it is (LF-terminated or last, one CR before the LF dropped, no NUL, valid UTF-8,
// within the text limit); at the first one it cannot vouch for, or a read that fails, the walk
// stops and says how many lines it gave (OUT *number), and the caller streams on from there
// with READLINE, which then answers for that line as it always did. Units borrow the block, so
// only selectors that never keep a unit past the next one take this walk. OUT *finished: the
// file was walked to its end (or the selector stopped).
bool zf_execute_block_lines(zf_run_state *state, uint32_t unit_kind, zf_word_walk *walk,
                            FILE *stream, uint64_t *number, bool *finished) {
    constexpr uint64_t kBlock = 64 * 1024;
    *finished = false;
    uint64_t capacity = kBlock;
    auto *block = static_cast<char *>(std::malloc(capacity));
    if (block == nullptr) {
        return true;  // streamed instead
    }
    uint64_t held = 0;  // bytes in block
    uint64_t base = 0;  // file offset of block[0]
    bool at_end = false;
    bool ok = true;
    auto vouched = [](const char *line, uint64_t bytes, uint64_t text) {
        return bytes <= ZARNO_FILE_TEXT_LIMIT && std::memchr(line, '\0', bytes) == nullptr &&
               zf_utf8_valid(line, text);
    };
    while (ok && !state->stop) {
        uint64_t position = 0;
        bool refused = false;
        while (!state->stop) {
            const auto *lf =
                static_cast<const char *>(std::memchr(block + position, '\n', held - position));
            if (lf == nullptr && !(at_end && position < held)) {
                break;
            }
            const uint64_t end = lf != nullptr ? static_cast<uint64_t>(lf - block) : held;
            const uint64_t text_end =
                lf != nullptr && end > position && block[end - 1] == '\r' ? end - 1 : end;
            if (!vouched(block + position, end - position, text_end - position)) {
                refused = true;
                break;
            }
            const uint64_t next = lf != nullptr ? end + 1 : end;
            if (!zf_emit_line(state, unit_kind, walk, block + position, text_end - position,
                              nullptr, base + position, base + next, ++*number)) {
                ok = false;
                break;
            }
            position = next;
        }
        if (!ok || refused || state->stop || (at_end && position == held)) {
            *finished = ok && !refused;
            break;
        }
        std::memmove(block, block + position, held - position);
        base += position;
        held -= position;
        if (held == capacity) {
            // One line fills the block: room for it and its LF up to the text limit; a longer
            // one is READLINE's to refuse.
            constexpr uint64_t kMost = ZARNO_FILE_TEXT_LIMIT + 1;
            if (capacity == kMost) {
                break;
            }
            const uint64_t grown = capacity * 2 < kMost ? capacity * 2 : kMost;
            auto *bigger = static_cast<char *>(std::realloc(block, grown));
            if (bigger == nullptr) {
                break;
            }
            block = bigger;
            capacity = grown;
        }
        const size_t got = std::fread(block + held, 1, capacity - held, stream);
        held += got;
        if (got == 0) {
            if (std::ferror(stream)) {
                break;
            }
            at_end = true;
        }
    }
    std::free(block);
    return ok;
}

// The whole of a path source that names a regular file, in one buffer of its own (OUT
// *length; free with std::free): READ would copy it once more into a STRING and check it more
// slowly. NULL whenever this read cannot vouch that READ would hand over the same text (not a
// regular file, empty or past the text limit, changed while read, a NUL, not UTF-8, a read
// error); READ then answers, refusals included.
// A large text is read once and thrown away, so its buffer's first touch is most of the cost
// of the read: in huge pages the kernel maps it in a few faults rather than one per 4 KiB page.
// Free with std::free.
void *whole_text_buffer(uint64_t size) {
    constexpr uint64_t kHuge = uint64_t{2} << 20;
    if (size < 2 * kHuge) {
        return std::malloc(size);
    }
    const uint64_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    void *buffer = std::aligned_alloc(kHuge, rounded);
    if (buffer != nullptr) {
        (void)madvise(buffer, rounded, MADV_HUGEPAGE);
    }
    return buffer;
}

char *zf_path_read_whole(const char *path, uint64_t *length) {
    uint64_t size = 0;
    if (!ov_platform_file_size(path, &size) || size == 0 || size > ZARNO_FILE_TEXT_LIMIT) {
        return nullptr;
    }
    FILE *stream = ov_platform_fopen_regular(path, nullptr);
    if (stream == nullptr) {
        return nullptr;
    }
    auto *text = static_cast<char *>(whole_text_buffer(size + 1));
    const size_t got = text != nullptr ? std::fread(text, 1, size + 1, stream) : 0;
    const bool whole = text != nullptr && got == size && !std::ferror(stream);
    std::fclose(stream);
    if (!whole || std::memchr(text, '\0', size) != nullptr || !zf_utf8_valid(text, size)) {
        std::free(text);
        return nullptr;
    }
    *length = size;
    return text;
}

// The selectors that look at each unit once, as it comes (LAST and EXCEPT_LAST keep units).
bool zf_selector_keeps_no_unit(uint32_t selector) {
    return selector != ZF_LAST && selector != ZF_EXCEPT_LAST;
}

// Lines of a FILE or path, streamed one READLINE at a time.
// `number` lines were given already (by the block walk): they are read again and passed over.
bool zf_execute_file_lines(zf_run_state *state, uint32_t unit_kind, zf_word_walk *walk,
                           zf_source *source, uint64_t given) {
    uint64_t number = 0;
    zarno_file_error file_error;
    zarno_file_error_init(&file_error);
    bool ok = true;
    while (!state->stop) {
        ov_value line = ov_value_null();
        bool at_end = false;
        uint64_t start = 0;
        uint64_t end = 0;
        uint64_t next = 0;
        if (!zarno_file_readline_ex(state->context, &source->held, &line, &at_end, &start, &end,
                                    &next, &file_error)) {
            zf_file_error(state->error, "cannot stream FIND source", &file_error);
            ok = false;
            break;
        }
        if (at_end) {
            break;
        }
        const char *text = nullptr;
        uint64_t length = 0;
        zf_string_view(&line, &text, &length);
        ++number;
        ok = number <= given ||
             zf_emit_line(state, unit_kind, walk, text, length, &line, start, next, number);
        ov_value_release(&line);
        if (!ok) {
            break;
        }
    }
    zarno_file_error_free(&file_error);
    return ok;
}

// Occurrences of the condition's one leaf over the whole text.
bool zf_execute_matches_subject(zf_run_state *state, const char *text, uint64_t length,
                                uint64_t base) {
    const zf_condition *tree = state->tree;
    if (tree->kind != ZF_LEAF) {
        zf_error_set(state->error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1305",
                     "MATCHES mode requires one non-Boolean Natural Pattern or REGEX condition; "
                     "use LINES, WORDS, or TEXT for Boolean predicates");
        return false;
    }
    const zf_leaf_regex *leaf = &tree->leaf;
    uint64_t offset = 0;
    uint64_t occurrences = 0;
    bool checked = state->valid;
    // Line and column of byte `counted`, carried from one occurrence to the next.
    uint64_t counted = 0;
    uint64_t line = 1;
    uint64_t column = 1;
    zarno_regex_budget_grant(&state->budget, length);
    while (!state->stop) {
        uint32_t options = 0;
        if (checked && zf_may_skip_utf_check(text, length, offset)) {
            options |= PCRE2_NO_UTF_CHECK;
        }
        const int rc = zf_leaf_search(leaf, &state->budget, text, length, offset, options);
        if (rc == PCRE2_ERROR_NOMATCH) {
            return true;
        }
        if (rc < 0) {
            zf_error_set(state->error, ZARNO_REGEX_MATCH_ERROR, rc, offset, "ZRG1400",
                         "FIND MATCHES failed with PCRE2 code %d", rc);
            return false;
        }
        checked = true;
        const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(leaf->data);
        const uint64_t start = ov[0];
        const uint64_t end = ov[1];
        if (end < start || end > length || start < counted) {
            zf_error_set(state->error, ZARNO_REGEX_RUNTIME_ERROR, 0, offset, "ZRG1400",
                         "invalid FIND MATCHES range");
            return false;
        }
        if (++occurrences > kOccurrenceLimit) {
            zf_error_set(state->error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, offset, "ZRG1700",
                         "FIND MATCHES exceeded the 10,000,000-occurrence safety limit");
            return false;
        }
        // A CR LF pair is one terminator: its LF ends no further line.
        for (uint64_t i = counted; i < start; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c == '\n' || c == '\r') {
                if (c == '\r' || i == 0 || text[i - 1] != '\r') {
                    ++line;
                }
                column = 1;
            } else {
                column += (c & 0xC0) != 0x80;
            }
        }
        counted = start;
        zf_unit unit{};
        zf_unit_set(&unit, text + start, end - start, nullptr, base + start, base + end,
                    base + end, occurrences, line, column);
        unit.matched = true;
        if (state->details) {
            const uint64_t began = zarno_regex_budget_clock();
            const bool taken =
                zf_capture_snapshot(leaf, text, length, rc, &unit.captures, state->error);
            zarno_regex_budget_credit(&state->budget, zarno_regex_budget_clock() - began);
            if (!taken) {
                zf_unit_free(&unit);
                return false;
            }
            unit.captures.start = 0;
            unit.captures.end = end - start;
        }
        if (!zf_select_unit(state, &unit)) {
            return false;
        }
        if (!zf_resume_after(text, length, start, end, &offset)) {
            return true;
        }
    }
    return true;
}

bool zf_execute_text_unit(zf_run_state *state, const char *text, uint64_t length, uint64_t base) {
    zf_unit unit{};
    zf_unit_set(&unit, text, length, nullptr, base, base + length, base + length, 1, 1, 1);
    return zf_select_unit(state, &unit);
}

bool zf_execute_natural_validate(zf_run_state *state, const char *text, uint64_t length,
                                 ov_value *out) {
    bool holds = false;
    if (!zf_condition_eval(state->tree, &state->budget, text, length, state->valid, nullptr, &holds,
                           state->error)) {
        return false;
    }
    *out = ov_value_logical(holds ? 1 : 0);
    return true;
}

// ---- arguments ----

char *zf_copy_string_value(const ov_value *value, const char *label, zarno_regex_error *error) {
    const char *bytes = nullptr;
    uint64_t length = 0;
    if (!zf_string_view(value, &bytes, &length)) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002", "%s must be a STRING", label);
        return nullptr;
    }
    if (length != 0 && std::memchr(bytes, '\0', length) != nullptr) {
        zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                     "%s cannot contain an embedded NUL byte", label);
        return nullptr;
    }
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600", "out of memory copying %s",
                     label);
        return nullptr;
    }
    std::memcpy(copy, bytes, length);
    copy[length] = '\0';
    return copy;
}

template <size_t N>
uint32_t word_index(const ov_value *value, const char *const (&words)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (zf_string_equals(value, words[i])) {
            return static_cast<uint32_t>(i + 1);
        }
    }
    return 0;
}

uint32_t zf_parse_unit(const ov_value *value) {
    static const char *const kUnits[] = {OV_FIND_UNIT_LINES, OV_FIND_UNIT_WORDS,
                                         OV_FIND_UNIT_MATCHES, OV_FIND_UNIT_TEXT};
    return word_index(value, kUnits);
}

// The argument checks, in the order that decides which failure a statement reports.
struct zf_arguments {
    char *kind = nullptr;
    char *flags = nullptr;
    char *operation_text = nullptr;
    uint32_t operation = 0;
    uint32_t selector = 0;
    uint32_t unit = 0;
    int64_t n = 0;
    int64_t s = 0;
    int64_t limit = 0;
    bool marker = false;

    ~zf_arguments() {
        std::free(kind);
        std::free(flags);
        std::free(operation_text);
    }
};

bool zf_check_arguments(const ov_value *args, zf_arguments *a, zarno_regex_error *error) {
    a->kind = zf_copy_string_value(&args[OV_FIND_ARG_SOURCE_KIND], "Natural Pattern source kind",
                                   error);
    if (a->kind == nullptr) return false;
    a->flags = zf_copy_string_value(&args[OV_FIND_ARG_FLAGS], "Natural Pattern flags", error);
    if (a->flags == nullptr) return false;
    a->operation_text =
        zf_copy_string_value(&args[OV_FIND_ARG_OPERATION], "Natural Pattern operation", error);
    if (a->operation_text == nullptr) return false;
    static const char *const kOperations[] = {
        OV_FIND_OPERATION_INTO,  OV_FIND_OPERATION_COUNT, OV_FIND_OPERATION_ITERATE,
        OV_FIND_OPERATION_REPLACE, OV_FIND_OPERATION_SPLIT, OV_FIND_OPERATION_VALIDATE};
    a->operation = word_index(&args[OV_FIND_ARG_OPERATION], kOperations);
    if (a->operation == 0) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1501",
                     "unknown Natural Pattern operation '%s'", a->operation_text);
        return false;
    }
    static const char *const kSelectors[] = {
        OV_FIND_SELECTOR_ALL,          OV_FIND_SELECTOR_FIRST,       OV_FIND_SELECTOR_LAST,
        OV_FIND_SELECTOR_ALTERNATE,    OV_FIND_SELECTOR_EXCEPT_FIRST, OV_FIND_SELECTOR_EXCEPT_LAST};
    a->selector = word_index(&args[OV_FIND_ARG_SELECTOR], kSelectors);
    if (a->selector == 0) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1300", "unknown FIND selector");
        return false;
    }
    a->unit = zf_parse_unit(&args[OV_FIND_ARG_UNIT]);
    if (a->unit == 0) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1300", "unknown FIND unit");
        return false;
    }
    if (!zf_integer_value(&args[OV_FIND_ARG_SELECTOR_COUNT], &a->n,
                          "Natural Pattern selector count", error) ||
        !zf_integer_value(&args[OV_FIND_ARG_ALTERNATE_START], &a->s, "ALTERNATE start", error) ||
        !zf_integer_value(&args[OV_FIND_ARG_LIMIT], &a->limit, "Natural Pattern LIMIT", error)) {
        return false;
    }
    const ov_value *marker = &args[OV_FIND_ARG_MARKER];
    if (a->operation == ZF_REPLACE) {
        if (marker->kind != OV_VALUE_STRING) {
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002",
                         "REPLACE WITH expression must produce STRING");
            return false;
        }
    } else {
        if (marker->kind != OV_VALUE_LOGICAL) {
            const char *label = a->operation == ZF_ITERATE   ? "ITERATE details marker"
                                : a->operation == ZF_SPLIT   ? "KEEP DELIMITERS"
                                : a->operation == ZF_VALIDATE ? "VALIDATE marker"
                                                              : "WITH DETAILS";
            zf_error_set(error, ZARNO_REGEX_TYPE_ERROR, 0, 0, "ZRG1002", "%s must be LOGICAL",
                         label);
            return false;
        }
        a->marker = (marker->as.logical & 0xFF) != 0;
    }
    const bool counted = a->selector == ZF_FIRST || a->selector == ZF_LAST ||
                         a->selector == ZF_EXCEPT_FIRST || a->selector == ZF_EXCEPT_LAST;
    if (counted && (a->n < 1 || a->n > kSelectorLimit)) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1301",
                     "%s selector count must be between 1 and %llu", a->operation_text,
                     static_cast<unsigned long long>(kSelectorLimit));
        return false;
    }
    if (!counted && a->n < 0) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1301",
                     "%s selector count cannot be negative", a->operation_text);
        return false;
    }
    if (a->s < 1 || a->s > kSelectorLimit) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1301",
                     "ALTERNATE STARTING WITH must be between 1 and %llu",
                     static_cast<unsigned long long>(kSelectorLimit));
        return false;
    }
    if (a->limit != OV_FIND_NO_LIMIT && a->limit < 1) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1302",
                     "%s LIMIT must be a positive INTEGER", a->operation_text);
        return false;
    }
    if (a->operation == ZF_COUNT && a->marker) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1502",
                     "WITH DETAILS cannot be combined with COUNT TO");
        return false;
    }
    if ((a->operation == ZF_REPLACE || a->operation == ZF_SPLIT || a->operation == ZF_ITERATE) &&
        a->unit != ZF_MATCHES) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1305",
                     "%s requires MATCHES mode", a->operation_text);
        return false;
    }
    if (a->operation == ZF_VALIDATE && a->unit != ZF_TEXT) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1305",
                     "VALIDATE requires TEXT mode");
        return false;
    }
    return true;
}

// Everything after the checks: the source, the walk of units and the operation's step.
bool zf_run(zf_run_state *state, const zf_arguments &a, const ov_value *args, ov_value *out) {
    zarno_regex_error *error = state->error;
    zf_source source;
    if (!zf_source_open(state, &source, &args[OV_FIND_ARG_SOURCE], a.kind)) {
        zf_source_close(state, &source, false);
        return false;
    }
    bool ok = true;
    ov_value read = ov_value_null();
    char *owned = nullptr;  // the text of a path source read by zf_path_read_whole
    const bool streamed = (a.unit == ZF_LINES || a.unit == ZF_WORDS) && a.operation != ZF_REPLACE &&
                          a.operation != ZF_SPLIT && a.operation != ZF_VALIDATE;
    zf_word_walk walk;
    if (a.unit == ZF_WORDS && streamed) {
        ok = zf_regex_compile(kWordPattern, sizeof(kWordPattern) - 1, "u", &walk.pattern, error);
    }
    if (ok && streamed && source.file) {
        state->valid = true;
        uint64_t given = 0;
        bool finished = false;
        FILE *stream = source.opened_here && zf_selector_keeps_no_unit(state->selector)
                           ? ov_platform_fopen_regular(source.label, nullptr)
                           : nullptr;
        if (stream != nullptr) {
            ok = zf_execute_block_lines(state, a.unit, &walk, stream, &given, &finished);
            std::fclose(stream);
        }
        if (ok && !finished) {
            ok = zf_execute_file_lines(state, a.unit, &walk, &source, given);
        }
    } else if (ok) {
        const char *text = nullptr;
        uint64_t length = 0;
        uint64_t base = 0;
        if (source.opened_here) {
            owned = zf_path_read_whole(source.label, &length);
            text = owned;
        }
        if (owned == nullptr) {
            ok = zf_source_read_all(state, &source, &text, &length, &base, &read);
        }
        if (ok) {
            state->valid = source.file || zf_utf8_valid(text, length);
            const zf_replace_view view{state->selector,  state->n,    state->s,       state->limit,
                                       state->has_limit, state->tree, &state->budget, error,
                                       state->valid,     owned};
            switch (a.operation) {
            case ZF_REPLACE:
                ok = zf_execute_natural_replace(&view, text, length, &args[OV_FIND_ARG_MARKER],
                                                out);
                break;
            case ZF_SPLIT:
                ok = zf_execute_natural_split(&view, text, length, a.marker, out);
                break;
            case ZF_VALIDATE:
                ok = zf_execute_natural_validate(state, text, length, out);
                break;
            default:
                if (streamed) {
                    ok = zf_execute_text_lines(state, a.unit, &walk, text, length, false);
                } else if (a.unit == ZF_MATCHES) {
                    ok = zf_execute_matches_subject(state, text, length, base);
                } else {
                    ok = zf_execute_text_unit(state, text, length, base);
                }
                break;
            }
        }
    }
    zf_leaf_free(&walk.pattern);
    if (ok && (a.operation == ZF_INTO || a.operation == ZF_COUNT || a.operation == ZF_ITERATE)) {
        ok = zf_finish_selector(state);
    }
    ov_value_release(&read);
    std::free(owned);
    // A close failure fails a statement that had succeeded; after a failure it records nothing.
    if (!zf_source_close(state, &source, ok)) {
        ok = false;
    }
    if (!ok) {
        ov_value_release(out);
    }
    return ok;
}

}  // namespace

bool zarno_find_builtin_invoke(ov_execution_context *context, const ov_value *args,
                               uint64_t count, ov_value *out, zarno_regex_error *error) {
    if (error != nullptr) {
        std::free(error->message);
        const uint32_t size = error->size;
        std::memset(error, 0, sizeof(*error));
        error->size = size;
    }
    if (out != nullptr) {
        *out = ov_value_null();
    }
    if (out == nullptr || context == nullptr || args == nullptr ||
        count != OV_FIND_ARGUMENT_COUNT) {
        zf_error_set(error, ZARNO_REGEX_INVALID_ARGUMENT, 0, 0, "ZRG1001",
                     "internal ZARNOFIND() expects exactly 11 arguments");
        return false;
    }
    zf_arguments a;
    if (!zf_check_arguments(args, &a, error)) {
        return false;
    }
    zf_run_state state;
    state.context = context;
    state.selector = a.selector;
    state.n = static_cast<uint64_t>(a.n);
    state.s = static_cast<uint64_t>(a.s);
    state.has_limit = a.limit > 0;
    state.limit = state.has_limit ? static_cast<uint64_t>(a.limit) : 0;
    state.details = (a.operation == ZF_INTO && a.marker) || a.operation == ZF_ITERATE;
    state.count_only = a.operation == ZF_COUNT;
    if (a.operation == ZF_INTO || a.operation == ZF_ITERATE) {
        state.gather_limit = zf_gather_limit();
    }
    state.error = error;
    if (!zarno_regex_budget_init(&state.budget)) {
        zf_error_set(error, ZARNO_REGEX_OUT_OF_MEMORY, 0, 0, "ZRG1600",
                     "cannot allocate Natural Pattern match context");
        return false;
    }
    bool ok = zf_condition_build(context, &args[OV_FIND_ARG_PLAN], a.flags,
                                 a.operation == ZF_VALIDATE, &state.tree, error);
    if (ok && (a.operation == ZF_INTO || a.operation == ZF_ITERATE)) {
        state.array = ov_value_array();
    }
    ok = ok && zf_run(&state, a, args, out);
    if (ok) {
        if (a.operation == ZF_COUNT) {
            if (state.results > static_cast<uint64_t>(INT64_MAX)) {
                zf_error_set(error, ZARNO_REGEX_LIMIT_EXCEEDED, 0, state.results, "ZRG1701",
                             "FIND count exceeds INTEGER range");
                ok = false;
            } else {
                *out = ov_value_integer(static_cast<int64_t>(state.results));
            }
        } else if (a.operation == ZF_INTO || a.operation == ZF_ITERATE) {
            *out = state.array;
            state.array = ov_value_null();
        }
    }
    ov_value_release(&state.array);
    for (ov_value &key : state.detail_keys) {
        ov_value_release(&key);
    }
    ov_value_release(&state.source_text);
    if (state.texts != nullptr) {
        for (uint64_t i = 0; i < kTextSlots; ++i) {
            ov_value_release(&state.texts[i]);
        }
        std::free(state.texts);
    }
    zf_queue_free(&state.queue);
    zf_condition_free(state.tree);
    zarno_regex_budget_free(&state.budget);
    return ok;
}
