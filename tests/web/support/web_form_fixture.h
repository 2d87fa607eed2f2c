// A web form runtime on a real persistent session, built the way the web bundle runner builds
// one: the form description is loaded, the slots source gets its block of automatic
// widget-variable declarations (when asked), the slots are bound, the resource image is built
// in memory, opened and verified, a session is opened on the slots module, and the runtime is
// created over both. Teardown runs in reverse order; a runtime that still holds values then
// fails the test.
#ifndef ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_FIXTURE_H
#define ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_FIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include "forms/form_resource.h"
#include "forms/support/resource_builder.h"
#include "forms/support/slot_session.h"
#include "runtime/value.h"
#include "web/form/web_form_runtime.h"
#include "web/web_host.h"

namespace web_test {

struct web_form_options {
    bool variables = true;  // add the automatic widget-variable block to the slots source
    bool create = true;     // create the runtime at once; a refusal then fails the test
    const ov_web_form_config *config = nullptr;  // NULL: the defaults
};

class web_form_fixture {
public:
    // `form` is a form description in which single quotes stand for double quotes
    // (form_test::json_text); `slots` is the slots module's source with its MODULE line. A
    // failing stage fails the test and leaves the later accessors NULL.
    web_form_fixture(const std::string &form, const std::string &slots,
                     const web_form_options &options = {});
    // A resource written record by record (names the loader would refuse included) over a
    // slots source that declares its variables itself; `options.variables` is not used.
    web_form_fixture(const form_test::form_spec &spec, const std::string &slots,
                     const web_form_options &options = {});
    ~web_form_fixture();
    web_form_fixture(const web_form_fixture &) = delete;
    web_form_fixture &operator=(const web_form_fixture &) = delete;

    // Creates the runtime (destroying one made before); NULL with error() filled on refusal.
    // A refusal is no test failure here.
    ov_web_form_runtime *create(const ov_web_form_config *config = nullptr);
    void destroy_runtime();

    ov_vm_session *session() const { return session_ ? session_->session() : nullptr; }
    ov_web_form_runtime *runtime() const { return runtime_; }
    const ov_form_resource *resource() const { return resource_; }
    // The last creation's error record ("" message when none).
    const ov_web_error &error() const { return error_; }
    std::string error_message() const { return error_.message != nullptr ? error_.message : ""; }
    // The slots source as compiled (with the variable block when asked).
    const std::string &slots_text() const { return slots_text_; }

    // The session's PUBLIC variable of the slots module as text (ov_value_to_string), or
    // "<status name>" when it cannot be read.
    std::string public_text(const char *name) const;
    // Runs `work` inside the session's execution context (values made there belong to it).
    template <typename Work>
    void entered(Work &&work) const {
        if (enter()) {
            work();
            leave();
        }
    }

private:
    void open(const std::vector<uint8_t> &image, const web_form_options &options);
    bool enter() const;
    void leave() const;

    std::string slots_text_;
    std::unique_ptr<form_test::slot_session> session_;
    ov_form_resource *resource_ = nullptr;
    ov_web_form_runtime *runtime_ = nullptr;
    ov_web_error error_{};
};

// The text form of a lent value (ov_value_to_string); "" for NULL pointers.
std::string value_text(const ov_value *value);

}  // namespace web_test

#endif  // ZARNO_TESTS_WEB_SUPPORT_WEB_FORM_FIXTURE_H
