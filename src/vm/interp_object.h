// Private header of the object family (interp_member.cpp, interp_object.cpp) and the object
// built-ins: the helpers on OBJECT values that more than one of them needs.
#pragma once

#include "vm/interp.h"

// True when the value is an OBJECT whose class, or a base class, has a method of that name
// (ASCII case-insensitive) in the object's module.
bool object_has_method(ov_vm_engine_session *session, const ov_value *value, const char *name);

// The property's value replaced by a copy of `value` after the declared-type check; the outcome
// is {0, NULL} or the OVR3014 / OVR3004 error.
void ov_object_property_assign(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                               ov_value *object, const char *name, const ov_value *value,
                               const ov_source_location *location);

// The class name of an OBJECT for messages ("<object>" when it has none).
const char *ov_object_class_name(const ov_value *object);
