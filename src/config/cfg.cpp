// Loading tesmora.ct.
#include "config/cfg.h"

// STUB until the configuration load lands: no blocks are configured.
int cfg_load() { return 0; }
