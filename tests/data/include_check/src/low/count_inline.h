#pragma once
#include "low_internal.h"
