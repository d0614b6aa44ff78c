#include "utility/process_tree.h"

#include <algorithm>
#include <utility>

namespace zu::process {

std::vector<platform::unique_handle> RunningDescendants(std::vector<DWORD>& known,
                                                        std::size_t limit) {
    std::vector<platform::unique_handle> running;
    if (known.empty() || known.front() == 0) {
        return running;
    }
    std::vector<std::pair<DWORD, DWORD>> processes;  // id, parent
    {
        platform::unique_handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
            snapshot.release();
            return running;
        }
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
             more = Process32NextW(snapshot.get(), &entry)) {
            processes.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
        }
    }
    for (std::size_t next = 0; next < known.size(); ++next) {
        for (const auto& [id, parent] : processes) {
            if (parent == known[next] && id != parent &&
                std::find(known.begin(), known.end(), id) == known.end()) {
                known.push_back(id);
            }
        }
    }
    for (std::size_t i = 1; i < known.size() && running.size() < limit; ++i) {
        const DWORD id = known[i];
        if (std::none_of(processes.begin(), processes.end(),
                         [&](const auto& process) { return process.first == id; })) {
            continue;
        }
        platform::unique_handle process(OpenProcess(SYNCHRONIZE, FALSE, id));
        // An ended process that its parent has not reaped yet is no process that runs.
        if (process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT) {
            running.push_back(std::move(process));
        }
    }
    return running;
}

}  // namespace zu::process
