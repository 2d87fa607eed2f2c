// Run-time checks of values against declared types: stores into typed variables, properties
// and routine results.
//
// Two declared types are stricter at run time than the static rule of ov_type_is_assignable:
// JSON takes only values that have a JSON form, and DECIMAL refuses NUMBER (a binary double
// would silently become an inexact decimal). Every other declared type follows the static rule.
#include "runtime/value.h"
#include "vm/module_api.h"
#include "vm/operators.h"
#include "vm/types.h"

namespace {

// The type a native value's module gives it; a resource no module owns is ANY.
uint32_t native_resource_type_kind(const ov_value *value) {
    const ov_vm_module *module = ov_vm_module_for_value(value);
    return module != nullptr && module->value_type != nullptr ? module->value_type(value)
                                                              : uint32_t{OV_TYPE_ANY};
}

}  // namespace

uint32_t ov_runtime_value_type_kind(const ov_value *value) {
    if (value == nullptr) {
        return OV_TYPE_NULL;
    }
    switch (value->kind) {
        case OV_VALUE_NULL:
            return OV_TYPE_NULL;
        case OV_VALUE_LOGICAL:
            return OV_TYPE_LOGICAL;
        case OV_VALUE_INTEGER:
            return OV_TYPE_INTEGER;
        case OV_VALUE_NUMBER:
            return OV_TYPE_NUMBER;
        case OV_VALUE_DECIMAL:
            return OV_TYPE_DECIMAL;
        case OV_VALUE_STRING:
            return OV_TYPE_STRING;
        case OV_VALUE_DATE:
            return OV_TYPE_DATE;
        case OV_VALUE_DATETIME:
            return OV_TYPE_DATETIME;
        case OV_VALUE_ARRAY:
            return OV_TYPE_ARRAY;
        case OV_VALUE_MAP:
            return OV_TYPE_MAP;
        case OV_VALUE_CODEBLOCK:
            return OV_TYPE_CODEBLOCK;
        case OV_VALUE_OBJECT:
        case OV_VALUE_ERROR:
            return OV_TYPE_OBJECT;
        case OV_VALUE_NATIVE_RESOURCE:
            return native_resource_type_kind(value);
        default:
            return OV_TYPE_ANY;
    }
}

bool runtime_type_assignable(uint32_t declared, const ov_value *value) {
    if (declared == OV_TYPE_ERROR || declared == OV_TYPE_UNKNOWN || declared == OV_TYPE_ANY) {
        return true;
    }
    const uint32_t kind = ov_runtime_value_type_kind(value);
    switch (declared) {
        case OV_TYPE_JSON:
            return kind == OV_TYPE_NULL || kind == OV_TYPE_LOGICAL || kind == OV_TYPE_INTEGER ||
                   kind == OV_TYPE_NUMBER || kind == OV_TYPE_DECIMAL || kind == OV_TYPE_STRING ||
                   kind == OV_TYPE_ARRAY || kind == OV_TYPE_MAP;
        case OV_TYPE_DECIMAL:
            return kind == OV_TYPE_INTEGER || kind == OV_TYPE_DECIMAL;
        default:
            return ov_type_is_assignable(declared, kind);
    }
}
