// Fixed names and bounds of the tool-function library, and helpers its exports share.
#pragma once

#include <string>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace halvex {

inline constexpr wchar_t kBrowserMainClass[] = L"CorvixMainWnd_F571778B2D27401783760D539A7D5532";
inline constexpr wchar_t kBrowserTabClass[] = L"TabBrowser_TabPageWindow";
inline constexpr wchar_t kBrowserProgram[] = L"Corvix.exe";
// The browser's image-repair program, ended together with the browser.
inline constexpr wchar_t kBrowserRepairProgram[] = L"CorvixRepair.exe";
inline constexpr wchar_t kMiniDownloaderClass[] = L"#32770";
inline constexpr wchar_t kMiniDownloaderTitle[] = L"Tamsley";
inline constexpr wchar_t kMiniDownloaderProgram[] = L"Tamsley.exe";

// Rounds of a kill loop before it gives up on a process that will not end.
inline constexpr int kKillRounds = 50;
// Wait after each kill, in milliseconds.
inline constexpr DWORD kKillWaitMs = 100;

// Copies text with its terminator into a caller's buffer of `size` units; writes nothing and
// returns false when it does not fit or the buffer is null.
bool copy_bounded(const std::wstring& text, wchar_t* out, std::size_t size);
bool copy_bounded(const std::string& text, char* out, std::size_t size);

// Text conversions with the thread's ANSI code page.
std::wstring ansi_to_wide(const char* text);
std::string wide_to_ansi(const std::wstring& text);

// A known folder through shell32's known-folder look-up (loaded by name); empty when the
// function or the folder is missing.
std::wstring known_folder(REFKNOWNFOLDERID id);

}  // namespace halvex
