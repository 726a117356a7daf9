/* The C checks of the C API tests (capi_checks.c): NULL when a check
   passed, else what went wrong (a static text, valid until the next check). */
#ifndef QUOR_TESTS_CAPI_CHECKS_H
#define QUOR_TESTS_CAPI_CHECKS_H

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* `file` an existing regular file, `dir` an existing directory. */
const char *capi_check_arguments(hdfsFS fs, const char *file, const char *dir);
const char *capi_check_namespace(hdfsFS fs, const char *base);
const char *capi_check_relative(hdfsFS fs, const char *base);
const char *capi_check_listings(hdfsFS fs, const char *base);
const char *capi_check_stream(hdfsFS fs, const char *path, int size, int piece);
/* `file` an existing regular file, `dir` an existing directory. */
const char *capi_check_failures_set_errno(hdfsFS fs, const char *file, const char *dir);
/* `file` a regular file holding data, `absent` a path that does not exist. */
const char *capi_check_rdwr_refused(hdfsFS fs, const char *file, const char *absent);

#ifdef __cplusplus
}
#endif

#endif
