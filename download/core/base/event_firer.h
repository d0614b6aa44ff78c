// Event firers of the download manager: one list of sinks per event interface. A sink is
// kept when it answers the firer's interface, once per COM identity; firing calls a
// snapshot of the list, so sinks attached or detached during a delivery do not change it.
// User-interface thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "platform/com_ptr.h"

namespace download {

// Whether `a` and `b` are the same COM object (both asked for IUnknown).
bool SameComObject(IUnknown* a, IUnknown* b);

// An event delivery of one session under way (the download manager's queue opens one around
// each event it fires): its handlers stop once one of them ends that session, so none after it
// hears an event of an ended session. Deliveries nest; user-interface thread only.
class EventDeliveryScope {
  public:
    explicit EventDeliveryScope(const std::uint64_t& session)
        : session_(session), at_(session), outer_(current_) {
        current_ = this;
    }
    ~EventDeliveryScope() { current_ = outer_; }
    EventDeliveryScope(const EventDeliveryScope&) = delete;
    EventDeliveryScope& operator=(const EventDeliveryScope&) = delete;

    // False once the session of the innermost delivery under way has ended; true outside one.
    static bool StillCurrent() {
        return current_ == nullptr || current_->session_ == current_->at_;
    }

  private:
    const std::uint64_t& session_;
    std::uint64_t at_;
    EventDeliveryScope* outer_;
    static inline thread_local EventDeliveryScope* current_ = nullptr;
};

template <class Sink>
class EventFirer {
  public:
    EventFirer() = default;
    EventFirer(const EventFirer&) = delete;
    EventFirer& operator=(const EventFirer&) = delete;
    virtual ~EventFirer() = default;

    // True when the sink answers the firer's interface (whether or not it was appended).
    bool Attach(IUnknown* sink) {
        platform::com_ptr<Sink> typed;
        if (!Query(sink, typed)) {
            return false;
        }
        for (const auto& held : sinks_) {
            if (SameComObject(held.get(), typed.get())) {
                return true;
            }
        }
        sinks_.push_back(std::move(typed));
        return true;
    }

    // True when the sink answers the firer's interface (whether or not it was held).
    bool Detach(IUnknown* sink) {
        platform::com_ptr<Sink> typed;
        if (!Query(sink, typed)) {
            return false;
        }
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (SameComObject(it->get(), typed.get())) {
                sinks_.erase(it);
                break;
            }
        }
        return true;
    }

    // Calls `call(sink)` on every sink held when the delivery starts, in list order, until
    // a sink ends the session the delivery belongs to (EventDeliveryScope).
    template <class Call>
    HRESULT Fire(Call&& call) {
        const std::vector<platform::com_ptr<Sink>> snapshot = sinks_;
        for (const auto& sink : snapshot) {
            if (!EventDeliveryScope::StillCurrent()) {
                break;
            }
            call(sink.get());
        }
        return S_OK;
    }

    std::size_t Count() const { return sinks_.size(); }

  private:
    static bool Query(IUnknown* sink, platform::com_ptr<Sink>& typed) {
        return sink != nullptr &&
               SUCCEEDED(sink->QueryInterface(VELMORA_UUIDOF(Sink), typed.put_void())) && typed;
    }

    std::vector<platform::com_ptr<Sink>> sinks_;
};

// The manager's own events; PropertyChanged leaves a trace first.
class CTessaryEventFirer : public EventFirer<ITessaryEvent> {
  public:
    HRESULT FireInitialized(ITessary* manager);
    HRESULT FireUninitializing(ITessary* manager);
    HRESULT FireUninitialized(ITessary* manager);
    HRESULT FireTessaryPropertyChanged(ITessary* manager, ULONG propertyId);
};

using CTaskEventFirer = EventFirer<ITaskEvent>;
using CTaskStatusDetailEventFirer = EventFirer<ITaskStatusDetailEvent>;
using CP2spTaskEventFirer = EventFirer<IP2spTaskEvent>;
using CP2spTaskStatusDetailEventFirer = EventFirer<IP2spTaskStatusDetailEvent>;
using CCategoryMgrEventFirer = EventFirer<ICategoryMgrEvent>;
using CCategoryEventFirer = EventFirer<ICategoryEvent>;

// The views' events; UnreadTaskCountChanged leaves a trace with the view's id and type first.
class CCategoryViewEventFirer : public EventFirer<ICategoryViewEvent> {
  public:
    HRESULT FireCategoryViewUserUnreadTaskCountChanged(ICategoryView* view);
};

}  // namespace download
