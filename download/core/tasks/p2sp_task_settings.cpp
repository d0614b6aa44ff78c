// The download task's stored settings kept as encoded columns: the proxies of its slots and
// the user-data tree (user-interface thread).
#include "download/core/tasks/p2sp_task.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "download/core/tasks/p2sp_task_writes.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/zu_data_module.h"
#include "platform/win32.h"

namespace download {

namespace {

// Extended property id of ExtraPropertyChanged for the proxies.
constexpr ULONG kExtraProxy = 0;

}  // namespace

// Pairs each filled slot's index with its value, in ascending index order. Empty slots are
// skipped, so with slots 0 and 3 filled the result is {0, v0}, {3, v3}.
std::vector<std::pair<std::uint32_t, ProxyValue>> CP2spTask::ProxySlots() const {
    std::vector<std::pair<std::uint32_t, ProxyValue>> slots;
    for (std::uint32_t i = 0; i < kProxySlots; ++i) {
        if (proxies_[i]) {
            slots.emplace_back(i, proxies_[i]->Value());
        }
    }
    return slots;
}

// The stored column covers every filled slot, not only the ones a caller just changed.
std::vector<std::uint8_t> CP2spTask::ProxyColumn() const {
    return EncodeProxyFrames(ProxySlots());
}

// slots is a bit mask in which bit i names slot i, so 0x5 selects slots 0 and 2; masks above 1023
// are refused. A null proxy clears the selected slots. Otherwise each selected slot gets a copy of
// the proxy's value. The steps run in this order: snapshot, change, store (undone if storing
// fails), send to the engine, then notify.
STDMETHODIMP CP2spTask::SetProxy(ULONG slots, IProxyInfo* proxy) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    const CTessary::EventHold hold(manager_);
    if (slots == 0 || slots > 1023) {
        return E_INVALIDARG;
    }
    // Stays default when proxy is null; in that case it is never read.
    ProxyValue value;
    if (proxy != nullptr) {
        const HRESULT hr = ReadProxy(proxy, value);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // The slots as they were, for a write that fails: a slot that had no proxy object gets
    // none back.
    std::array<std::optional<ProxyValue>, kProxySlots> before;
    for (int i = 0; i < kProxySlots; ++i) {
        if (std::as_const(proxies_)[i]) {
            before[i] = std::as_const(proxies_)[i]->Value();
        }
    }
    // Set only when some slot really differs. A call that changes nothing writes nothing and fires
    // no event.
    bool changed = false;
    for (int i = 0; i < kProxySlots; ++i) {
        if ((slots & (1u << i)) == 0) {
            continue;
        }
        // Clearing sets type to 0 but keeps the slot's object and its other fields. A slot with no
        // object stays empty.
        if (proxy == nullptr) {
            if (proxies_[i] && proxies_[i]->Value().type != 0) {
                ProxyValue cleared = proxies_[i]->Value();
                cleared.type = 0;
                proxies_[i]->Assign(cleared);
                changed = true;
            }
            continue;
        }
        if (!proxies_[i]) {
            CProxyInfo* made = nullptr;
            if (FAILED(CProxyInfo::Create(nullptr, &made))) {
                return E_OUTOFMEMORY;
            }
            proxies_[i] = platform::com_ptr<CProxyInfo>::adopt(made);
            proxies_[i]->Assign(value);
            changed = true;
        } else if (!(proxies_[i]->Value() == value)) {
            proxies_[i]->Assign(value);
            changed = true;
        }
    }
    // Without a manager the change stays in memory only: nothing is stored, sent or fired, and
    // S_OK is returned.
    if (!changed || manager_ == nullptr) {
        return S_OK;
    }
    const std::vector<std::uint8_t> column = ProxyColumn();
    const HRESULT written =
        StoreOrRestore([&](TaskDbBatch& b) { return AddTaskProxyUpdate(b, id_, column); },
                       [&] {
                           // Only the selected slots are put back. A slot that was empty before
                           // this call, and got an object here, is emptied again.
                           for (int i = 0; i < kProxySlots; ++i) {
                               if ((slots & (1u << i)) == 0) {
                                   continue;
                               }
                               if (before[i]) {
                                   proxies_[i]->Assign(*before[i]);
                               } else if (std::as_const(proxies_)[i]) {
                                   proxies_[i].reset();
                               }
                           }
                       });
    if (FAILED(written)) {
        return written;
    }
    // Once stored, every filled slot is sent to the engine, not just the changed ones, each with a
    // one-bit mask for its own slot. The first failed submission stops the remaining slots, but it
    // does not change the S_OK returned below.
    if (engineTaskId_ != kNoEngineTask) {
        for (std::uint32_t i = 0; i < kProxySlots; ++i) {
            if (!proxies_[i]) {
                continue;
            }
            EngineProxyRecord record;
            TaskEngineCommandPtr command;
            // SubmitEngine receives the conversion result together with the command, so a failed
            // conversion also ends the loop.
            HRESULT hr = ToEngineProxyRecord(proxies_[i]->Value(), record);
            if (SUCCEEDED(hr)) {
                hr = MakeEngineProxyCommand(engineTaskId_, 1u << i, record, command);
            }
            if (FAILED(SubmitEngine(hr, std::move(command)))) {
                break;
            }
        }
    }
    FireTask([](ITaskEvent* sink, ITask* task) { sink->ExtraPropertyChanged(task, kExtraProxy); });
    return S_OK;
}

// Only the lowest selected slot is read: with 0x6, slot 1 is returned and slot 2 is ignored. If
// that lowest slot is empty the answer is E_FAIL, even when a higher selected slot is filled. *out
// must be null on entry.
STDMETHODIMP CP2spTask::GetProxy(ULONG slots, IProxyInfo** out) {
    if (slots == 0 || slots > 1023 || out == nullptr || *out != nullptr) {
        return E_INVALIDARG;
    }
    for (int i = 0; i < kProxySlots; ++i) {
        if ((slots & (1u << i)) != 0) {
            if (!proxies_[i]) {
                return E_FAIL;
            }
            return proxies_[i]->QueryInterface(IID_IProxyInfo, reinterpret_cast<void**>(out));
        }
    }
    return E_FAIL;
}

// The node of `path` below `from` (each step made when missing), or null.
static platform::com_ptr<IZUDataNode> UserDataNode(IZUDataNode* from,
                                                   std::initializer_list<const wchar_t*> path) {
    // Starts at from and walks one name per step. A failed GetChild, a child that is not a
    // non-null dispatch, or one lacking IZUDataNode ends the walk with a null result.
    platform::com_ptr<IZUDataNode> node(from);
    for (const wchar_t* step : path) {
        BSTR name = SysAllocString(step);
        if (name == nullptr) {
            return {};
        }
        VARIANT child;
        VariantInit(&child);
        const HRESULT hr = node->GetChild(name, &child);
        SysFreeString(name);
        if (FAILED(hr) || child.vt != VT_DISPATCH || child.pdispVal == nullptr) {
            VariantClear(&child);
            return {};
        }
        platform::com_ptr<IZUDataNode> next;
        // The QueryInterface result is not checked directly; a null next covers its failure.
        child.pdispVal->QueryInterface(IID_IZUDataNode, next.put_void());
        VariantClear(&child);
        if (!next) {
            return {};
        }
        node = std::move(next);
    }
    return node;
}

// The path is UserData, then the GUID in braced text, then name. StringFromGUID2 counts the
// terminator, so a well-formed GUID gives 38 characters plus one, which is 39.
platform::com_ptr<IZUDataNode> CP2spTask::UserDataValue(REFGUID dataId, const wchar_t* name) {
    if (name[0] == L'\0' || UserTree() == nullptr) {
        return {};
    }
    wchar_t group[40] = {};
    if (StringFromGUID2(dataId, group, 40) != 39) {
        return {};
    }
    return UserDataNode(userTree_.get(), {L"UserData", group, name});
}

// Accepts only BSTR, I8 or I4 values; an I4 is widened to 64 bits. After the node is set, the
// whole tree is saved to one string and stored as userData_.
STDMETHODIMP CP2spTask::SetUserData(REFGUID dataId, const wchar_t* name, const VARIANT* value) {
    if (Ended()) {
        return kDestroyedTaskAnswer;
    }
    if (name == nullptr || value == nullptr) {
        return E_INVALIDARG;
    }
    if (value->vt != VT_BSTR && value->vt != VT_I8 && value->vt != VT_I4) {
        return E_INVALIDARG;
    }
    platform::com_ptr<IZUDataNode> node = UserDataValue(dataId, name);
    if (!node) {
        return E_FAIL;
    }
    HRESULT hr = S_OK;
    if (value->vt == VT_BSTR) {
        hr = node->PutString(value->bstrVal);
    } else {
        hr = node->PutInt64(value->vt == VT_I8 ? value->llVal : value->lVal);
    }
    BSTR saved = nullptr;
    if (SUCCEEDED(hr)) {
        hr = userTree_->SaveToString(&saved);
    }
    if (FAILED(hr)) {
        return hr;
    }
    // Copies the saved BSTR by its byte length, as raw bytes, so embedded zero bytes are kept.
    std::string data(reinterpret_cast<const char*>(saved), SysStringByteLen(saved));
    SysFreeString(saved);
    const HRESULT written = Store(userData_, std::move(data), [&](TaskDbBatch& b) {
        return AddTaskUserDataUpdate(b, id_, userData_);
    });
    if (FAILED(written)) {
        // The tree took the value: it is read again from the data kept.
        userTree_.reset();
        return written;
    }
    return S_OK;
}

// out is initialised before any check can fail, so every E_FAIL path leaves it VT_EMPTY. Integers
// always come back as VT_I8, even when they were set from VT_I4.
STDMETHODIMP CP2spTask::GetUserData(REFGUID dataId, const wchar_t* name, VARIANT* out) {
    if (name == nullptr || out == nullptr) {
        return E_INVALIDARG;
    }
    VariantInit(out);
    platform::com_ptr<IZUDataNode> node = UserDataValue(dataId, name);
    LONG type = kZUDataValueNone;
    if (!node || FAILED(node->GetValueType(&type))) {
        return E_FAIL;
    }
    if (type == kZUDataValueText) {
        BSTR text = nullptr;
        if (FAILED(node->GetString(&text))) {
            return E_FAIL;
        }
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return S_OK;
    }
    if (type == kZUDataValueInt) {
        LONGLONG number = 0;
        if (FAILED(node->GetInt64(&number))) {
            return E_FAIL;
        }
        out->vt = VT_I8;
        out->llVal = number;
        return S_OK;
    }
    return E_FAIL;
}

}  // namespace download
