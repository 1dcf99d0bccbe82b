// Tests of chain/Plot.

#include "Plot.h"

#include "test_support.h"
