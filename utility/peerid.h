// The machine's peer id from the outside peer-id library, and the process test.
#pragma once

#include <cstdint>
#include <string>

// The 16-character peer id with the edition digit in its sixteenth place, or
// "FFFFFFFFFFFFFFFF" when the library is missing or fails. `library` names the library file,
// or a folder holding "Quillon.dll"; empty means "Quillon.dll" beside this module.
std::string acquire_peerid(std::uint32_t edition, const std::wstring& library);
void acquire_peerid(std::string& peer_id, std::uint32_t edition, const wchar_t* library);

namespace zu::product::velmora::peerid {
// Three base-36 digits from the time-seeded random generator, least significant first.
std::string make_random_suffix();
}  // namespace zu::product::velmora::peerid

namespace zu::win32 {
// True when a running process's executable file name equals `exe_name`, case ignored.
bool is_process_running(const wchar_t* exe_name);
}  // namespace zu::win32
