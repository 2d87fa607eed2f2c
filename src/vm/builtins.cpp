// The built-in definition table, made from the joined rows of every builtins.def, and its
// lookups.
#include "vm/builtins.h"

#include "runtime/platform/platform.h"
#include "vm/bytecode_format.h"
#include "vm/types.h"

// The joined rows, each in its id's place.
constexpr ov_builtin_definition ov_builtin_definitions[OV_BUILTIN_COUNT] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) \
    {#NAME, min_args, max_args, result},
#include "generated/builtin_rows.def"
};

namespace {

// The id each row gives, in table order.
constexpr uint32_t kRowIds[] = {
#define OV_BUILTIN(id, NAME, min_args, max_args, result, vm_minor, function) id,
#include "generated/builtin_rows.def"
};

constexpr bool rows_stand_at_their_ids() {
    for (uint32_t row = 0; row < OV_BUILTIN_COUNT; ++row) {
        if (kRowIds[row] != row + 1) {
            return false;
        }
    }
    return true;
}

// A new row brings a new minor: no row asks less than the row before it, and none less than
// the first minor with built-ins.
constexpr uint32_t kBaseVmMinor = 4;
constexpr bool minors_never_fall() {
    uint32_t previous = kBaseVmMinor;
    for (uint32_t minor : ov_builtin_rows::kVmMinors) {
        if (minor < previous) {
            return false;
        }
        previous = minor;
    }
    return true;
}

}  // namespace

static_assert(rows_stand_at_their_ids(), "every built-in row stands at the id it gives");
static_assert(minors_never_fall(), "a built-in row asks no lower VM minor than the row before it");
// A row asking a newer minor than the reader accepts would let zarnoc write modules this very
// build refuses to load; raising the runtime's minor is a release step with its version texts.
static_assert(OV_BUILTIN_MAX_VM_MINOR <= kOvbAbiMinorMax,
              "a built-in row asks a VM ABI minor newer than the runtime provides");

// Ids stored in modules and images that exist: the first of each group, the first a program may
// shadow, and the last. A row whose id was edited, or that moved to a name of another row,
// fails here.
static_assert(OV_BUILTIN_ID_STR == 1 && OV_BUILTIN_ID_SIGN == 39 && OV_BUILTIN_ID_SUM == 52 &&
              OV_BUILTIN_ID_OPEN == 61 && OV_BUILTIN_ID_ZCONNECT == 67 &&
              OV_BUILTIN_ID_THREADSTATUS == 72 && OV_BUILTIN_ID_MUTEX == 77 &&
              OV_BUILTIN_ID_REGEXCOMPILE == 97 && OV_BUILTIN_ID_ZARNOFIND == 104 &&
              OV_BUILTIN_ID_URLGET == 105 && OV_BUILTIN_ID_TOTP == 108 &&
              OV_BUILTIN_ID_SQLITEOPEN == 112 && OV_BUILTIN_ID_APPDATADIR == 118 &&
              OV_BUILTIN_ID_BINOPEN == 125 && OV_BUILTIN_ID_CRYPTOKEYGEN == 138 &&
              OV_BUILTIN_ID_WSSERVER == 152 && OV_BUILTIN_ID_WSFLOWCONTROL == 161);
static_assert(OV_BUILTIN_FIRST_SHADOWABLE_ID == 107);

// The bands that compiled modules already declare. No id needs minor 8.
static_assert(ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_URLPOST - 1] == 4 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_URLREQUEST - 1] == 5 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_TOTP - 1] == 6 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_TRIM - 1] == 7 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_SQLITEOPEN - 1] == 9 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_SECURERANDOM - 1] == 10 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_APPDATADIR - 1] == 11 &&
              ov_builtin_rows::kVmMinors[OV_BUILTIN_ID_BINOPEN - 1] == 12);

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
    return ov_builtin_rows::kVmMinors[id - 1];
}

uint32_t builtin_required_vm_minor(const char *name) {
    return ov_builtin_required_vm_minor_for_id(ov_builtin_id_for_name(name));
}
