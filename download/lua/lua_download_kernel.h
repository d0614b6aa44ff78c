// The kernel Lua object: the process's one download manager as Lua sees it (the global
// object "Velmora.DownloadKernel"), with the five standing sinks of the kernel's and the
// tasks' events and the methods of "Velmora.DownloadKernel.Class". Made on first use, never
// destroyed. User-interface thread only.
#pragma once

#include <lua.hpp>

#include <memory>
#include <utility>

#include "download/core/base/event_queue.h"
#include "download/core/base/tessary_interfaces.h"
#include "download/lua/lua_event_callbacks.h"
#include "luabridge/lua_registration.h"
#include "platform/com_ptr.h"

namespace download {

class CLuaDownloadKernel {
  public:
    // Holds its own reference on `kernel` (null: every core method answers E_FAIL).
    explicit CLuaDownloadKernel(ITessary* kernel);
    CLuaDownloadKernel(const CLuaDownloadKernel&) = delete;
    CLuaDownloadKernel& operator=(const CLuaDownloadKernel&) = delete;
    ~CLuaDownloadKernel();

    // The process's kernel object, made on the first call with a kernel from the library's own
    // class object; the argument is not used. Not locked: the first call comes from the
    // user-interface thread.
    static void* GetInstance(void* unused = nullptr);
    // The process's kernel object, or null before the first GetInstance.
    static CLuaDownloadKernel* Existing();

    ITessary* Kernel() const { return kernel_.get(); }
    // The kernel's event queue, null when the kernel is not the process's manager.
    EventQueue* Events() const { return events_; }
    // The category-manager Lua object, null until the category manager is first asked for;
    // once set it is kept (and ended with this object).
    void* CategoryMgrObject() const { return categoryMgr_.get(); }
    void SetCategoryMgrObject(std::shared_ptr<void> object) { categoryMgr_ = std::move(object); }

    CLuaDownloadKernelEventCallback& KernelEvents() { return kernelEvents_; }
    CLuaTaskEventCallback& TaskEvents() { return taskEvents_; }
    CLuaTaskStatusDetailEventCallback& TaskStatusDetailEvents() { return taskStatusDetailEvents_; }
    CLuaP2spTaskEventCallback& P2spTaskEvents() { return p2spTaskEvents_; }
    CLuaP2spTaskStatusDetailEventCallback& P2spTaskStatusDetailEvents() {
        return p2spTaskStatusDetailEvents_;
    }

    // The method table of "Velmora.DownloadKernel.Class".
    static const LuaMethodEntry* Methods();

  private:
    platform::com_ptr<ITessary> kernel_;
    EventQueue* events_ = nullptr;
    std::shared_ptr<void> categoryMgr_;
    CLuaDownloadKernelEventCallback kernelEvents_;
    CLuaTaskEventCallback taskEvents_;
    CLuaTaskStatusDetailEventCallback taskStatusDetailEvents_;
    CLuaP2spTaskEventCallback p2spTaskEvents_;
    CLuaP2spTaskStatusDetailEventCallback p2spTaskStatusDetailEvents_;
};

// The library's object map: the class object of the download kernel for its CLSID.
HRESULT TessaryGetClassObject(REFCLSID clsid, REFIID riid, void** out);
// S_OK when no object or server lock of the library is alive, else S_FALSE.
HRESULT TessaryCanUnloadNow();

}  // namespace download
