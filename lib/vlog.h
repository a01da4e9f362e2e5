#pragma once

// The one logging helper of the program. Every line goes to the system log
// with the default identity and facility and begins with the source module
// and line ("%s:%d "). The module name comes from the file (VMODULE is set
// per source file by the build).
//
// Tests link their own syslog()/vsyslog() to capture lines in memory.

#include <syslog.h>

#ifndef VMODULE
#define VMODULE "unknown"
#endif

// Log at a given priority with the "%s:%d " module/line prefix.
#define VLOG(prio, fmt, ...) syslog((prio), "%s:%d " fmt, VMODULE, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERR(fmt, ...) VLOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(fmt, ...) VLOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

// The flash layer names the function instead of the module: "%s(%d): ".
#define VLOG_FN(prio, fmt, ...) syslog((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
