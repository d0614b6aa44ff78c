/*
 * Creates and holds a task's status detail, a COM object that answers every interface query with
 * its one primary interface and hands out its bound task as an ITask. Its setters keep transfer
 * sizes, periods, speeds, resource counts and flag bits, each returning what Change gives for the
 * value.
 */
#include "download/core/tasks/task_status_detail.h"

#include <new>

namespace download {

// Returns with one reference already taken, which the caller owns; null when allocation fails.
CP2spTaskStatusDetail* CP2spTaskStatusDetail::Create() {
    auto* detail = new (std::nothrow) CP2spTaskStatusDetail();
    if (detail != nullptr) {
        detail->AddRef();
    }
    return detail;
}

STDMETHODIMP CP2spTaskStatusDetail::QueryInterface(REFIID /*riid*/, void** object) {
    // IP2spTaskStatusDetail, and every other identifier: the primary interface (the same one).
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = static_cast<IP2spTaskStatusDetail*>(this);
    AddRef();
    return S_OK;
}

STDMETHODIMP CP2spTaskStatusDetail::GetTask(ITask** out) {
    // The out slot must arrive cleared: a non-null *out is refused, not overwritten.
    if (out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    // A detail with no task bound answers kDetailNotBound.
    if (task_ == nullptr) {
        return kDetailNotBound;
    }
    return task_->QueryInterface(IID_ITask, reinterpret_cast<void**>(out));
}

bool CP2spTaskStatusDetail::SetReceiveSize(std::uint64_t value, bool force) {
    // Without force the size only grows: stored 100, value 80 returns false without calling
    // Change, while force stores 80.
    return (force || value > receiveSize_) && Change(receiveSize_, value);
}
bool CP2spTaskStatusDetail::SetSendSize(std::uint64_t value) {
    return Change(sendSize_, value);
}
bool CP2spTaskStatusDetail::SetTotalReceiveValidSize(std::uint64_t value, bool force) {
    return (force || value > validReceiveSize_) && Change(validReceiveSize_, value);
}
bool CP2spTaskStatusDetail::SetTotalSendSize(std::uint64_t value) {
    // A zero total is ignored and returns false, keeping the last nonzero value.
    return value != 0 && Change(totalSendSize_, value);
}
bool CP2spTaskStatusDetail::SetResourceSize(std::uint64_t value) {
    return Change(resourceSize_, value);
}
bool CP2spTaskStatusDetail::SetDownloadingPeriod(std::uint64_t value) {
    return Change(downloadingPeriod_, value);
}
bool CP2spTaskStatusDetail::SetRemainderPeriod(std::uint64_t value) {
    return Change(remainderPeriod_, value);
}
bool CP2spTaskStatusDetail::SetDownloadSpeed(std::uint32_t value) {
    return Change(downloadSpeed_, value);
}
bool CP2spTaskStatusDetail::SetUploadSpeed(std::uint32_t value) {
    return Change(uploadSpeed_, value);
}
bool CP2spTaskStatusDetail::SetFileCreated(bool value) {
    return Change(fileCreated_, value);
}
bool CP2spTaskStatusDetail::SetFlag(Flag flag, bool value) {
    // The new mask is worked out before Change: the flag's bits are set when value is true and
    // cleared otherwise, and all other bits stay.
    return Change(flags_, value ? (flags_ | flag) : (flags_ & ~static_cast<std::uint32_t>(flag)));
}
bool CP2spTaskStatusDetail::SetUsingResourceCount(std::uint32_t value) {
    return Change(usingCount_, value);
}
bool CP2spTaskStatusDetail::SetAdditionalResourceCount(std::uint32_t value) {
    return Change(additionalCount_, value);
}
bool CP2spTaskStatusDetail::SetTotalResourceCount(std::uint32_t value) {
    return Change(totalCount_, value);
}
bool CP2spTaskStatusDetail::SetServerResourceCount(std::uint32_t value) {
    return Change(serverCount_, value);
}

}  // namespace download
