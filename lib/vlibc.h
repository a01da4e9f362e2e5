#pragma once

// The platform support library: one header per topic, gathered here.

#include "lib/vlibc_cap.h"
#include "lib/vlibc_conf.h"
#include "lib/vlibc_disk.h"
#include "lib/vlibc_err.h"
#include "lib/vlibc_fs.h"
#include "lib/vlibc_list.h"
#include "lib/vlibc_patch.h"
#include "lib/vlibc_proc.h"
#include "lib/vlog.h"
