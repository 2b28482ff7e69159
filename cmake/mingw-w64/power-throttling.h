/*
 * Forced (-include) into ggml-cpu's sources when cross-building with
 * MinGW-w64 10: its headers declare SetThreadInformation and
 * ThreadPowerThrottling but not the structure and flags that go with them,
 * which ggml-cpu.c uses. The layout and values are the Windows SDK's.
 */
#ifndef MURMURO_MINGW_POWER_THROTTLING_H
#define MURMURO_MINGW_POWER_THROTTLING_H

#include <windows.h>

#ifndef THREAD_POWER_THROTTLING_CURRENT_VERSION
#define THREAD_POWER_THROTTLING_CURRENT_VERSION 1
#define THREAD_POWER_THROTTLING_EXECUTION_SPEED 0x1
#define THREAD_POWER_THROTTLING_VALID_FLAGS (THREAD_POWER_THROTTLING_EXECUTION_SPEED)
typedef struct _THREAD_POWER_THROTTLING_STATE {
    ULONG Version;
    ULONG ControlMask;
    ULONG StateMask;
} THREAD_POWER_THROTTLING_STATE;
#endif

#endif
