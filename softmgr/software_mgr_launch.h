// The software manager's command launches, shared by its source files: create and prepare the
// command, bind the result sink, submit it to the hub. User-interface thread.
#pragma once

#include <memory>
#include <utility>

#include "softmgr/catalogue_command_objects.h"
#include "softmgr/software_mgr.h"

template <class Command, class... Args>
HRESULT CSoftwareMgr::Launch(Args... args) {
    if (const HRESULT state = UsableCatalogue(); FAILED(state)) {
        return state;
    }
    std::unique_ptr<Command> command;
    const HRESULT hr = Command::CreateAndPrepare(command, args...);
    if (hr != S_OK) {
        return hr;
    }
    // A command no queue takes (S_FALSE) is freed here.
    std::unique_ptr<storage::Command> owned = std::move(command);
    return hub_.Submit(owned);
}

template <class Command, class... Args>
HRESULT CSoftwareMgr::LaunchQuery(IUnknown* sink, DWORD cookie, std::optional<int> priority,
                                  Args... args) {
    // An unopened catalogue answers at once, rather than with silence later.
    if (const HRESULT state = UsableCatalogue(); FAILED(state)) {
        return state;
    }
    std::unique_ptr<Command> command;
    const HRESULT hr = Command::CreateAndPrepare(command, args...);
    if (hr != S_OK) {
        return hr;
    }
    if (sink != nullptr) {
        command->SetCallback(sink, static_cast<ISoftwareMgr*>(this), cookie);
    }
    if (priority) {
        command->SetPriority(*priority);
    }
    std::unique_ptr<storage::Command> owned = std::move(command);
    return SubmitQuery(owned);
}
