// Progress bar of VerbamillChain.

#include "Progress.h"

void progress_display_start(int, bool) {}

void progress_display_stop() {}
