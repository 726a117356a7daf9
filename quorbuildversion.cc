// The build's version strings, fixed when the library is built.
#include "fs/common/export.h"
#include "quor_build_info.h"

extern "C" {

static const char quor_build_version[] = QUOR_BUILD_VERSION_TEXT;
static const char quor_build_version_id[] =
    "$Id: quor-version: " QUOR_BUILD_VERSION_TEXT " " QUOR_BUILD_NUMBER ":" QUOR_BUILD_REVISION " $";

QUOR_EXPORT const char *getQuorBuildVersion() { return quor_build_version; }
QUOR_EXPORT const char *getQuorBuildVersionId() { return quor_build_version_id; }

}  // extern "C"
