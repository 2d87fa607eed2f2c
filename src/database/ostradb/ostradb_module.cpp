// The OstraDB provider's module record: nothing for the interpreter, the provider for the
// provider layer.
#include "database/ostradb/ostradb.h"

#include "database/core/connection.h"

namespace {

void install_provider(void) {
    zarno_database_install_server_provider(ZDB_PROVIDER_OSTRADB, &zarno_ostradb_provider);
}

}  // namespace

const ov_vm_module zarno_ostradb_module = {
    .name = "ostradb",
    .install = install_provider,
};
