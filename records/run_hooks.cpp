// The run's set-up slots (records/run_hooks.h); config/run_setup.cpp fills them.
#include "records/run_hooks.h"

RunHooks run_hooks = {};
