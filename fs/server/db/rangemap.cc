// RangeMap is a template defined in its header; this unit checks that the
// header stands on its own.
#include "fs/server/db/rangemap.h"
