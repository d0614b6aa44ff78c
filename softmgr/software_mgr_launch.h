// The software manager's command launches, shared by its source files: create and prepare the
// command, bind the result sink, submit it to the hub. User-interface thread.
#pragma once

#include "softmgr/catalogue_command_objects.h"
#include "softmgr/software_mgr.h"

template <class Command, class... Args>
HRESULT CSoftwareMgr::Launch(Args... args) {
    Command* command = nullptr;
    HRESULT hr = Command::CreateAndPrepare(&command, args...);
    if (hr != S_OK) {
        return hr;
    }
    hr = hub_.Submit(command);
    if (hr == S_FALSE) {
        // No queue took it: it is still ours.
        delete command;
    }
    return hr;
}

template <class Command, class... Args>
HRESULT CSoftwareMgr::LaunchQuery(IUnknown* sink, DWORD cookie, std::optional<int> priority,
                                  Args... args) {
    Command* command = nullptr;
    HRESULT hr = Command::CreateAndPrepare(&command, args...);
    if (hr != S_OK) {
        return hr;
    }
    if (sink != nullptr) {
        command->SetCallback(sink, static_cast<ISoftwareMgr*>(this), cookie);
    }
    if (priority) {
        command->SetPriority(*priority);
    }
    hr = hub_.Submit(command);
    if (hr == S_FALSE) {
        delete command;
    }
    return hr;
}
