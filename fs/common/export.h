// Marks the few names the shared library exports (JNI natives, the C API,
// the build version functions, security_logLevel). Everything else is hidden.
#pragma once

#define QUOR_EXPORT __attribute__((visibility("default")))
