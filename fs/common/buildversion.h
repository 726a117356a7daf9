// The library's build version strings (exported C functions).
#pragma once

extern "C" {
// Constant text valid for the life of the process; never free it.
const char *getQuorBuildVersion();
const char *getQuorBuildVersionId();
}
