#pragma once

// The streams opened by VLIBCProcPopen and their children, newest first,
// shared with VLIBCProcPclose. The list is guarded by a spin lock; a child
// of VLIBCProcPopen walks it without the lock (it is alone after fork).

#include <atomic>
#include <cstdio>
#include <sched.h>
#include <sys/types.h>

struct VLIBC_POPEN_RECORD {
    FILE *pStream;
    pid_t pid;
    VLIBC_POPEN_RECORD *pNext;
};

extern VLIBC_POPEN_RECORD *gpPopenList;
extern std::atomic<int> gPopenListLock;

inline void VLIBCPopenListLock()
{
    for (;;) {
        for (unsigned tries = 0; tries < 65536; ++tries) {
            int expected = 0;
            if (gPopenListLock.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                                     std::memory_order_relaxed))
                return;
        }
        sched_yield();
    }
}

inline void VLIBCPopenListUnlock()
{
    std::atomic_thread_fence(std::memory_order_release);
    gPopenListLock.store(0, std::memory_order_release);
}
