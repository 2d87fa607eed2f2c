#include "low/low_internal.h"
#include "steps.inc"
#include "vm/vm.h"
