#pragma once
#include "low/for_vm.h"
#include "low/low.h"
#include <low/count_inline.h>
