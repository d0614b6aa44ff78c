// Protocol library Plovian: asynchronous protocol managers, set up once at start-up and
// published to the user interface's Lua environment. User-interface thread only.
#pragma once

#include "zulrt.h"

#define PLOVIAN_API extern "C" __attribute__((visibility("default")))

PLOVIAN_API long InitProtocolAsynManager();
PLOVIAN_API long RegisterAllProtocoAsynManager(ZULRT_ENV env);
PLOVIAN_API long UninitProtocoAsynManager();
