// Crash reporter: set up once at start-up; catches crashes and writes reports under its
// report folder. Main thread.
#pragma once

#define ZUBUG_API extern "C" __attribute__((visibility("default")))

ZUBUG_API long _ZU_SetBugReportRootDir(const wchar_t* folder);
ZUBUG_API long _ZU_EnableZUDoctor(long enable, const wchar_t* text1, const wchar_t* text2,
                                  long flags);
ZUBUG_API long _ZU_InitBugHandler(const wchar_t* product, const wchar_t* programPath,
                                  const wchar_t* extra, const wchar_t* kind,
                                  const wchar_t* version);
ZUBUG_API long _ZU_SetReportShowMode(long mode);
ZUBUG_API long _ZU_SetAlwaysSendReport(long always);
