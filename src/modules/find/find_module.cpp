// The find engine's module record: ZARNOFIND is the regular-expression module's name, and the
// engine builds on that module, so it only attaches itself there.
#include "modules/find/find.h"

namespace {

void attach_engine(void) {
    zarno_regex_attach_find_engine(zarno_find_builtin_invoke);
}

}  // namespace

const ov_vm_module zarno_find_module = {
    .name = "find",
    .install = attach_engine,
};
