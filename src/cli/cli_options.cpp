// Numbers in options and in the environment: the web options' values and the virtual-machine
// limits every application run by the host takes from ZARNO_MAX_STEPS and ZARNO_MAX_CALL_DEPTH.
//
// The two readers differ on purpose. Web option values follow the C library's unsigned
// conversion (blanks and a sign accepted), as the options always have. The limits are digits
// only: a limit that is not exactly a number is far more likely a mistake (a stray sign, a unit
// suffix) than a wish, and a wrong budget silently changes what a program may do.
#include <cstdio>

#include "cli/cli.h"
#include "runtime/platform/platform.h"
#include "vm/vm.h"

namespace {

// Digits only, at least one, no overflow.
bool parse_digits(const char *text, uint64_t *out) {
    if (text == nullptr || !ov_ascii_is_digit(static_cast<unsigned char>(*text))) {
        return false;
    }
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!ov_ascii_is_digit(c)) {
            return false;
        }
        const uint64_t digit = c - '0';
        if (value > (UINT64_MAX - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    *out = value;
    return true;
}

bool refuse(const ov_vm_config *config, const char *name, const char *rule) {
    std::fprintf(config->error != nullptr ? config->error : stderr, "error: %s must be %s\n", name,
                 rule);
    return false;
}

}  // namespace

bool zarnovm_parse_unsigned(const char *text, uint64_t max, uint64_t *out) {
    if (text == nullptr) {
        return false;
    }
    const char *p = text;
    while (ov_ascii_is_space(static_cast<unsigned char>(*p))) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t value = 0;
    if (!parse_digits(p, &value)) {
        return false;
    }
    // The unsigned conversion negates in unsigned arithmetic: "-1" is the largest value.
    if (negative) {
        value = 0 - value;
    }
    if (value > max) {
        return false;
    }
    *out = value;
    return true;
}

bool ov_application_vm_config_init(ov_vm_config *config) {
    if (ov_vm_config_init(config) == nullptr) {
        return false;
    }
    // The messages name the ZARNO_ variable also when the value came from its ORVEL_ twin: that
    // is the name users are told to set.
    const char *steps = ov_platform_getenv_compat("ZARNO_MAX_STEPS", "ORVEL_MAX_STEPS");
    uint64_t value = 0;
    if (steps == nullptr || steps[0] == '\0') {
        config->instruction_budget = OV_VM_NO_INSTRUCTION_BUDGET;
    } else if (!parse_digits(steps, &value)) {
        return refuse(config, "ZARNO_MAX_STEPS", "0 (unlimited) or a positive integer");
    } else {
        config->instruction_budget = value == 0 ? OV_VM_NO_INSTRUCTION_BUDGET : value;
    }
    const char *depth = ov_platform_getenv_compat("ZARNO_MAX_CALL_DEPTH", "ORVEL_MAX_CALL_DEPTH");
    if (depth != nullptr && depth[0] != '\0') {
        if (!parse_digits(depth, &value) || value == 0) {
            return refuse(config, "ZARNO_MAX_CALL_DEPTH", "a positive integer");
        }
        config->call_depth_limit = value;
    }
    return true;
}
