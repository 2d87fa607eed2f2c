/*
 * Takes a form, or a ready form specification, through each stage up to a running web form runtime
 * that tests can drive. Both constructors end in open(), which opens and verifies the resource
 * image, starts the session and, unless told not to, calls create(). A stage that fails records a
 * test failure and returns, so the members set by later stages stay null. One error record serves
 * every creation attempt and is reset before each. Reading a value goes through entered(), which
 * pairs enter() with leave().
 */
#include "web/support/web_form_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "forms/form_load.h"
#include "forms/form_resource_write.h"
#include "forms/form_slots.h"
#include "forms/form_variables.h"
#include "forms/support/form_source.h"
#include "forms/support/resource_builder.h"
#include "modules/registry.h"
#include "vm/vm_session.h"

namespace web_test {

namespace {

using form_ptr = std::unique_ptr<ov_form, decltype(&ov_form_free)>;

// The slots source with its variable block, or "" after a test failure.
std::string with_variables(const ov_form *form, const std::string &slots) {
    // Both buffers belong to the caller and are freed here whether the update worked or not. The
    // empty result of a failure is what makes the constructor stop.
    char *text = nullptr;
    uint64_t length = 0;
    char *message = nullptr;
    const bool ok = ov_form_variables_update_source(&form, 1, slots.data(), slots.size(), &text,
                                                    &length, nullptr, &message);
    EXPECT_TRUE(ok) << (message != nullptr ? message : "no memory");
    std::string result = ok ? std::string(text, length) : std::string();
    free(text);
    free(message);
    return result;
}

}  // namespace

web_form_fixture::web_form_fixture(const std::string &form, const std::string &slots,
                                   const web_form_options &options) {
    // A form asks the installed modules what its variables hold, as it does in the host.
    zarno_registry_install();
    // Done before the first early return, because the destructor frees this record even when a
    // stage failed.
    ov_web_error_init(&error_);
    const std::string json = form_test::json_text(form);
    form_test::form_error form_error;
    form_ptr loaded(ov_form_load_memory("<web form test>",
                                        reinterpret_cast<const uint8_t *>(json.data()),
                                        json.size(), nullptr, form_error.get()),
                    &ov_form_free);
    if (loaded == nullptr) {
        ADD_FAILURE() << "the form does not load: " << form_error.message();
        return;
    }
    slots_text_ = options.variables ? with_variables(loaded.get(), slots) : slots;
    // A failure in with_variables() is already recorded by now, so only the return is left to do.
    if (slots_text_.empty()) {
        return;
    }
    if (!ov_form_bind_slots_memory(loaded.get(), "slots.zarno", slots_text_.data(),
                                   slots_text_.size(), form_error.get())) {
        ADD_FAILURE() << "the slots do not bind: " << form_error.message();
        return;
    }
    uint8_t *image = nullptr;
    uint64_t size = 0;
    if (!zarno_forms_build_image(loaded.get(), &image, &size, form_error.get())) {
        ADD_FAILURE() << "no resource image: " << form_error.message();
        return;
    }
    // The builder's buffer is copied and freed at once, so both constructors can hand open() a
    // vector.
    const std::vector<uint8_t> bytes(image, image + size);
    free(image);
    open(bytes, options);
}

// No form is loaded here, so the variable block and the binding of slots are left out and the
// source is compiled as given.
web_form_fixture::web_form_fixture(const form_test::form_spec &spec, const std::string &slots,
                                   const web_form_options &options)
    : slots_text_(slots) {
    ov_web_error_init(&error_);
    open(form_test::build_image(spec), options);
}

void web_form_fixture::open(const std::vector<uint8_t> &image, const web_form_options &options) {
    form_test::form_error form_error;
    resource_ = ov_form_resource_open_memory("<web form test>", image.data(), image.size(),
                                             nullptr, form_error.get());
    // A resource that opens but fails verification stays in resource_, and the destructor closes
    // it.
    if (resource_ == nullptr || !ov_form_resource_verify(resource_, form_error.get())) {
        ADD_FAILURE() << "the resource does not open: " << form_error.message();
        return;
    }
    session_ = std::make_unique<form_test::slot_session>(slots_text_);
    if (session_->session() == nullptr || !options.create) {
        return;
    }
    if (create(options.config) == nullptr) {
        ADD_FAILURE() << "the web form runtime was refused: " << error_.code << " "
                      << error_message();
    }
}

web_form_fixture::~web_form_fixture() {
    destroy_runtime();
    // Reset by hand, since automatic destruction of the member would come after this body had
    // closed the resource.
    session_.reset();
    ov_form_resource_close(resource_);
    ov_web_error_free(&error_);
}

// The old runtime goes first and the record is renewed, so error() tells about this attempt alone.
ov_web_form_runtime *web_form_fixture::create(const ov_web_form_config *config) {
    destroy_runtime();
    ov_web_error_free(&error_);
    ov_web_error_init(&error_);
    runtime_ = ov_web_form_runtime_create(session(), resource_, config, &error_);
    return runtime_;
}

void web_form_fixture::destroy_runtime() {
    ov_web_form_runtime_destroy(runtime_);
    // Cleared so that a later create() or the destructor does not destroy the same runtime twice.
    runtime_ = nullptr;
}

bool web_form_fixture::enter() const {
    // On false, entered() skips both the work and leave(), so a failed entry is never followed by
    // a leave.
    const bool ok = session() != nullptr &&
                    ov_execution_context_enter(ov_vm_session_context(session())) == OV_STATUS_OK;
    EXPECT_TRUE(ok) << "cannot enter the session's context";
    return ok;
}

void web_form_fixture::leave() const {
    EXPECT_EQ(ov_execution_context_leave(ov_vm_session_context(session())), OV_STATUS_OK);
}

std::string web_form_fixture::public_text(const char *name) const {
    std::string text;
    // Reading, converting and releasing the value all happen inside the context. If it cannot be
    // entered, the result is "".
    entered([&] {
        ov_value value = ov_value_null();
        const ov_vm_session_status status = ov_vm_session_get_public(
            session(), ov_form_resource_slots_module(resource_), name, &value, nullptr);
        text = status == OV_VM_SESSION_OK
                   ? value_text(&value)
                   : "<" + std::string(ov_vm_session_status_name(status)) + ">";
        ov_value_release(&value);
    });
    return text;
}

std::string value_text(const ov_value *value) {
    if (value == nullptr) {
        return "";
    }
    // The text has its own release function, so it is copied before it is given back.
    char *text = ov_value_to_string(value);
    std::string result = text;
    ov_value_string_free(text);
    return result;
}

}  // namespace web_test
