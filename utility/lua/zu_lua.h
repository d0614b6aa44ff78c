// The utility library's Lua modules under "zu": global objects for paths, files, disks,
// folders, URLs, base64, galdren links, the peer id, versions and processes, and the classes
// MD5, AES, configuration store and the two asynchronous HTTP classes, each made by the
// create_instance of its ".factory" object. User-interface thread only.
#pragma once

#include "zulrt.h"

// Registers every zu module into the environment; nothing happens for a null environment.
void RegisterZuLuaObjects(ZULRT_ENV env);
