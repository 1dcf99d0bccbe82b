// Tests of chain/Progress.

#include "Progress.h"

#include "test_support.h"
