// What the vm library inlines.
//
// Only for: lib_vm
#pragma once
#include "low/low_internal.h"
#include "low/count_inline.h"
