/*
 * Keeps database settings together with heap copies of all their texts, so they outlive the record
 * they came from. Each change goes to `texts` first, and `refresh` then points the public record
 * at the copies. Freeing goes through one helper so that the password is wiped wherever it is
 * replaced or released.
 */
#include "database/core/owned_spec.h"

#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"

namespace {

// The position of the password in ZDB_SPEC_TEXTS. If a text is added or moved ahead of it, the
// assertion stops the build instead of letting the wrong text be wiped.
constexpr size_t kPasswordIndex = 12;
static_assert(ZDB_SPEC_TEXTS[kPasswordIndex].field == &zarno_database_spec::password);

// Must run after any change to `texts`, or the record would still point at a freed or borrowed
// text.
void refresh(zdb_owned_spec *spec) {
    for (size_t i = 0; i < ZDB_SPEC_TEXT_COUNT; ++i) {
        zdb_spec_text(spec->spec, i) = spec->texts[i];
    }
    spec->spec.size = static_cast<uint32_t>(sizeof(spec->spec));
}

void free_text(zdb_owned_spec *spec, size_t index) {
    if (index == kPasswordIndex) {
        zdb_wipe_text(spec->texts[index]);
    }
    std::free(spec->texts[index]);
    spec->texts[index] = nullptr;
}

}  // namespace

const char *const ZDB_OPEN_MODES[] = {"readwrite-create", "readwrite", "readonly", nullptr};
const char *const ZDB_JOURNAL_MODES[] = {"DELETE", "TRUNCATE", "PERSIST", "MEMORY",
                                         "WAL",    "OFF",      nullptr};
const char *const ZDB_SYNCHRONOUS_MODES[] = {"OFF", "NORMAL", "FULL", "EXTRA", nullptr};

void zdb_owned_spec_copy(zdb_owned_spec *to, const zarno_database_spec *from) {
    std::memset(to, 0, sizeof(*to));
    // Brings over the numbers and flags, but also the source's text pointers, which `refresh`
    // replaces below.
    std::memcpy(&to->spec, from, sizeof(to->spec));
    for (size_t i = 0; i < ZDB_SPEC_TEXT_COUNT; ++i) {
        const char *text = zdb_spec_text(*from, i);
        to->texts[i] = ov_xstrdup(text != nullptr ? text : "");
    }
    refresh(to);
}

void zdb_owned_spec_set_text(zdb_owned_spec *spec, size_t index, const char *text) {
    // Copied before the old text is freed, because `text` may be that very text.
    char *copy = ov_xstrdup(text != nullptr ? text : "");
    free_text(spec, index);
    spec->texts[index] = copy;
    refresh(spec);
}

void zdb_owned_spec_free(zdb_owned_spec *spec) {
    if (spec == nullptr) {
        return;
    }
    for (size_t i = 0; i < ZDB_SPEC_TEXT_COUNT; ++i) {
        free_text(spec, i);
    }
    std::memset(spec, 0, sizeof(*spec));
}

void zdb_wipe(void *bytes, size_t length) {
    if (bytes == nullptr) {
        return;
    }
    // Writes through a volatile pointer must be carried out, even when the memory is freed right
    // after.
    volatile unsigned char *p = static_cast<volatile unsigned char *>(bytes);
    for (size_t i = 0; i < length; ++i) {
        p[i] = 0;
    }
}

void zdb_wipe_text(char *text) {
    if (text != nullptr) {
        zdb_wipe(text, std::strlen(text));
    }
}

bool zdb_mode_is_one_of(const char *value, const char *const *modes) {
    if (value == nullptr) {
        return false;
    }
    for (; *modes != nullptr; ++modes) {
        if (ov_ascii_iequal(value, *modes)) {
            return true;
        }
    }
    return false;
}
