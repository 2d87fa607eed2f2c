// A real persistent VM session on a slots module compiled from source with the compiler
// library, for the form event dispatcher's tests. The session, the machine and the linker are
// torn down in reverse order; a runtime that still holds values fails the test.
#ifndef ZARNO_TESTS_FORMS_SUPPORT_SLOT_SESSION_H
#define ZARNO_TESTS_FORMS_SUPPORT_SLOT_SESSION_H

#include <string>
#include <vector>

#include "host/bundle.h"
#include "vm/bytecode.h"
#include "vm/linker.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace form_test {

class slot_session {
public:
    // Compiles `source` (which declares its MODULE) and opens a session on it; a failing stage
    // fails the test and leaves session() NULL.
    explicit slot_session(const std::string &source);
    // Links every module of the bundle and opens a session on its entry module, as the web
    // bundle runner does.
    explicit slot_session(const ov_bundle *bundle);
    ~slot_session();
    slot_session(const slot_session &) = delete;
    slot_session &operator=(const slot_session &) = delete;

    ov_vm_session *session() const { return session_; }
    ov_runtime *runtime() const { return ov_vm_runtime(vm_); }
    // Destroys the session now; the status of the attempt (the session stays on refusal).
    ov_vm_session_status destroy(ov_vm_session_error *error);

private:
    // Links the modules (taking over one reference of each) and opens the session on `entry`.
    void open(const std::vector<ov_bytecode_module *> &modules, const std::string &entry);

    ov_vm_linker *linker_ = nullptr;
    ov_vm *vm_ = nullptr;
    ov_vm_session *session_ = nullptr;
};

}  // namespace form_test

#endif  // ZARNO_TESTS_FORMS_SUPPORT_SLOT_SESSION_H
