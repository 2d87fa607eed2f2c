// The built-in definition table, made from the rows of vm/builtins.def, and its lookups.
#include "vm/builtins.h"

#include "runtime/platform/platform.h"
#include "vm/types.h"

// The rows of vm/builtins.def, each in its id's place.
constexpr ov_builtin_definition ov_builtin_definitions[OV_BUILTIN_COUNT] = {
#define OV_BUILTIN(NAME, min_args, max_args, result) {#NAME, min_args, max_args, result},
#include "vm/builtins.def"
};

// Ids stored in modules and images that exist: the first of each group, the first a program may
// shadow, and the last. A row inserted or removed before any of them fails here.
static_assert(OV_BUILTIN_ID_STR == 1 && OV_BUILTIN_ID_SIGN == 39 && OV_BUILTIN_ID_SUM == 52 &&
              OV_BUILTIN_ID_OPEN == 61 && OV_BUILTIN_ID_ZCONNECT == 67 &&
              OV_BUILTIN_ID_THREADSTATUS == 72 && OV_BUILTIN_ID_MUTEX == 77 &&
              OV_BUILTIN_ID_REGEXCOMPILE == 97 && OV_BUILTIN_ID_ZARNOFIND == 104 &&
              OV_BUILTIN_ID_URLGET == 105 && OV_BUILTIN_ID_TOTP == 108 &&
              OV_BUILTIN_ID_SQLITEOPEN == 112 && OV_BUILTIN_ID_APPDATADIR == 118 &&
              OV_BUILTIN_ID_BINOPEN == 125 && OV_BUILTIN_ID_CRYPTOKEYGEN == 138 &&
              OV_BUILTIN_ID_WSSERVER == 152 && OV_BUILTIN_ID_WSFLOWCONTROL == 161);
static_assert(OV_BUILTIN_FIRST_SHADOWABLE_ID == 107);

namespace {

// Lowest id of each ABI-minor band, highest band first. No id needs minor 8.
struct minor_band {
    uint32_t first_id;
    uint32_t minor;
};
const minor_band kMinorBands[] = {
    {OV_BUILTIN_ID_BINOPEN, 12},   {OV_BUILTIN_ID_APPDATADIR, 11}, {OV_BUILTIN_ID_SECURERANDOM, 10},
    {OV_BUILTIN_ID_SQLITEOPEN, 9}, {OV_BUILTIN_ID_TRIM, 7},        {OV_BUILTIN_ID_TOTP, 6},
    {OV_BUILTIN_ID_URLREQUEST, 5},
};
constexpr uint32_t kBaseVmMinor = 4;

}  // namespace

uint32_t ov_builtin_id_for_name(const char *name) {
    if (name == nullptr) {
        return 0;
    }
    for (uint32_t row = 0; row < OV_BUILTIN_COUNT; ++row) {
        if (ov_ascii_iequal(name, ov_builtin_definitions[row].name)) {
            return row + 1;
        }
    }
    return 0;
}

const ov_builtin_definition *ov_builtin_definition_for_id(uint32_t id) {
    if (id == 0 || id > OV_BUILTIN_COUNT) {
        return nullptr;
    }
    return &ov_builtin_definitions[id - 1];
}

bool ov_builtin_allows_callable_shadowing(const char *name) {
    return ov_builtin_id_for_name(name) >= OV_BUILTIN_FIRST_SHADOWABLE_ID;
}

uint32_t ov_builtin_required_vm_minor_for_id(uint32_t id) {
    if (id == 0 || id > OV_BUILTIN_COUNT) {
        return kBaseVmMinor;
    }
    for (const minor_band &band : kMinorBands) {
        if (id >= band.first_id) {
            return band.minor;
        }
    }
    return kBaseVmMinor;
}

uint32_t builtin_required_vm_minor(const char *name) {
    return ov_builtin_required_vm_minor_for_id(ov_builtin_id_for_name(name));
}
