// The one header system code includes for the Windows API. On Linux it declares the subset
// that the platform layer implements on POSIX.
#pragma once

#include "platform/debug.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/format_message.h"
#include "platform/text.h"
#include "platform/types.h"
#include "platform/volume.h"
#if __has_include("platform/time.h")
#include "platform/time.h"
#endif
#if __has_include("platform/registry.h")
#include "platform/registry.h"
#endif
#if __has_include("platform/profile.h")
#include "platform/profile.h"
#endif
#if __has_include("platform/sync.h")
#include "platform/sync.h"
#endif
#if __has_include("platform/process.h")
#include "platform/process.h"
#endif
#if __has_include("platform/com.h")
#include "platform/com.h"
#endif
#if __has_include("platform/shell.h")
#include "platform/shell.h"
#endif
#if __has_include("platform/version.h")
#include "platform/version.h"
#endif
#if __has_include("platform/window.h")
#include "platform/desktop.h"
#include "platform/window.h"
#endif
#if __has_include("platform/gdi.h")
#include "platform/gdi.h"
#endif
#if __has_include("platform/winsock.h")
#include "platform/winsock.h"
#endif
#if __has_include("platform/crypt.h")
#include "platform/crypt.h"
#endif
#if __has_include("platform/security.h")
#include "platform/ansi.h"
#include "platform/psapi.h"
#include "platform/security.h"
#endif
