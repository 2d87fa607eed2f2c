// Private to the runtime core: the part of an OBJECT's destruction that knows which of its texts
// the object owns (object.cpp), called by the value destructor.
#pragma once

#include "runtime/runtime.h"
#include "runtime/value.h"

// Releases every property value, frees the texts the object owns (never those its metadata
// lends) and the property array, then releases the metadata.
void ov_object_node_free_contents(ov_runtime *runtime, ov_object_node *object);
