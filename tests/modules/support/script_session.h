// A persistent VM session on one module compiled from source, for module values that only a
// host can make (GRAPH and IMAGE values come from the web form runtime): the test creates them
// in the session's context, publishes them as PUBLIC variables and calls the module's routines
// as the host would. Teardown is in reverse; a runtime that still holds values fails the test.
#ifndef ZARNO_TESTS_MODULES_SUPPORT_SCRIPT_SESSION_H
#define ZARNO_TESTS_MODULES_SUPPORT_SCRIPT_SESSION_H

#include <cstdio>
#include <string>

#include "vm/linker.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace zt {

struct session_call {
    bool ok = false;
    std::string output;         // what the routine printed
    std::string error_code;     // of the ERROR a failed call ended with
    std::string error_message;
};

class script_session {
public:
    // Compiles `source` (which declares its MODULE `module_name`) and opens a session on it;
    // a failing stage fails the test and leaves ok() false.
    script_session(const std::string &source, const char *module_name);
    ~script_session();
    script_session(const script_session &) = delete;
    script_session &operator=(const script_session &) = delete;

    bool ok() const { return session_ != nullptr; }
    ov_execution_context *context() const { return ov_vm_session_context(session_); }
    // Enters and leaves the session's context around host-side work (creating values, reading
    // them back).
    void enter();
    void leave();
    // Stores a copy of the lent value in PUBLIC `name`; false with a test failure.
    bool publish(const char *name, const ov_value &value);
    // A new reference to PUBLIC `name`.
    ov_value read(const char *name);
    // Calls the exported routine without arguments.
    session_call call(const char *routine);

private:
    std::string module_;
    FILE *output_ = nullptr;
    ov_vm_linker *linker_ = nullptr;
    ov_vm *vm_ = nullptr;
    ov_vm_session *session_ = nullptr;
};

}  // namespace zt

#endif  // ZARNO_TESTS_MODULES_SUPPORT_SCRIPT_SESSION_H
