// Page messages reach the web bundle runner's message handler over the routing bundle (a main
// form with a SubForm and its host, a second form, a subform form). Whatever the bytes, the
// handler answers a form.init, form.patch or form.error that decodes as JSON, or fails with its
// error recorded; never a crash, a leak or an answer of another shape. The run lives for the
// whole process, so state left by one input (a closed form, a changed variable) meets the next.
//
// The bundle is built with the tests (tests/web/forms_routing.zapp); a fuzzing build outside
// CTest names it in ZARNO_WEB_FORM_FUZZ_BUNDLE.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/bundle.h"
#include "modules/registry.h"
#include "runtime/json.h"
#include "runtime/runtime.h"
#include "web/web_bundle.h"

namespace {

struct fuzz_run {
    ov_bundle *bundle = nullptr;
    FILE *log = nullptr;  // slot failures are expected here, and only noise
    web_bundle_run run;
    bool ready = false;

    fuzz_run() {
        zarno_registry_install();
        const char *path = std::getenv("ZARNO_WEB_FORM_FUZZ_BUNDLE");
#ifdef ZARNO_WEB_FORM_FUZZ_BUNDLE
        if (path == nullptr)
            path = ZARNO_WEB_FORM_FUZZ_BUNDLE;
#endif
        if (path == nullptr) {
            std::fputs("web_form_message: set ZARNO_WEB_FORM_FUZZ_BUNDLE to the routing bundle "
                       "the tests build (build/check/tests/web/forms_routing.zapp)\n",
                       stderr);
            std::abort();
        }
        ov_bundle_error open_error;
        ov_bundle_error_init(&open_error);
        bundle = ov_bundle_open(path, &open_error);
        ov_bundle_error_free(&open_error);
        if (bundle == nullptr)
            std::abort();
        ov_web_config config;
        ov_web_config_init(&config);
        log = std::fopen("/dev/null", "w");
        config.log = log;
        ov_web_error error;
        ov_web_error_init(&error);
        uint32_t exit_status = 0;
        if (zarno_web_bundle_prepare(&run, bundle, nullptr, &config, &exit_status, &ready,
                                     &error) != OV_WEB_OK)
            std::abort();
        ov_web_error_free(&error);
    }
    ~fuzz_run() {
        (void)zarno_web_bundle_teardown(&run, OV_WEB_OK, nullptr);
        ov_bundle_close(bundle);
        if (log != nullptr)
            std::fclose(log);
    }
};

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The reply is one JSON object of the three types, with a "sequence".
bool reply_is_sound(web_bundle_run *run, const char *reply) {
    if (!starts_with(reply, "{\"type\":\"form.init\",") &&
        !starts_with(reply, "{\"type\":\"form.patch\",") &&
        !starts_with(reply, "{\"type\":\"form.error\","))
        return false;
    ov_execution_context *context = ov_vm_session_context(run->state.session);
    if (ov_execution_context_enter(context) != OV_STATUS_OK)
        return false;
    ov_value decoded{};
    bool sound = ov_json_decode_value(reply, &decoded, nullptr) &&
                 decoded.kind == OV_VALUE_MAP && ov_map_get_text(&decoded, "sequence") != nullptr;
    ov_value_release(&decoded);
    (void)ov_execution_context_leave(context);
    return sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fuzz_run fuzz;
    // The host hands the handler a NUL-terminated copy; so does this target.
    std::string message(reinterpret_cast<const char *>(data), size);
    char *reply = nullptr;
    uint64_t length = 0;
    ov_web_error error;
    ov_web_error_init(&error);
    uint32_t status = web_bundle_message_handler(&fuzz.run.state, message.c_str(), size, &reply,
                                                 &length, &error);
    if (status == OV_WEB_OK) {
        if (reply == nullptr || std::strlen(reply) != length || !reply_is_sound(&fuzz.run, reply))
            std::abort();
    } else if (reply != nullptr || error.code[0] == '\0' || error.message == nullptr) {
        std::abort();
    }
    std::free(reply);
    ov_web_error_free(&error);
    return 0;
}
