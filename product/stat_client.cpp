/*
 * Loads two components through counted module loaders shared by the process, then builds a
 * statistics-report object and a data-tree object through their class factories. Init fixes the
 * owning thread, and IsReady holds only on that thread. A ready request walks its
 * backslash-separated key down the data tree, writes the value, and commits at once. A request
 * made before any successful Init is queued until ReplayQueued. Release drops the objects before
 * the modules that hold their code.
 */
#include "product/stat_client.h"

#include <utility>

#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "product/process_singleton.h"
#include "utility/version_utility.h"
#include "zudata.h"
#include "zustatclient.h"

namespace {

using Lock = zu::win32::multithread::scoped_lock<zu::win32::multithread::critical_section>;

// A module loaded by name once per process and counted by its users. Any thread.
class CountedModule {
  public:
    // Only the first successful call loads the module; later calls ignore the path and raise the
    // count, and a failed load leaves the count unchanged.
    bool Load(const wchar_t* path) {
        Lock hold(lock_);
        if (!module_) {
            module_.reset(LoadLibraryW(path));
            if (!module_) {
                return false;
            }
        }
        InterlockedIncrement(&uses_);
        return true;
    }
    void Release() {
        Lock hold(lock_);
        // A release with nothing held is ignored, so the count never goes below 0.
        if (!module_ || uses_ <= 0) {
            return;
        }
        if (InterlockedDecrement(&uses_) == 0) {
            module_.reset();
        }
    }
    long Uses() const { return uses_; }
    HMODULE Handle() const { return module_.get(); }

  private:
    zu::win32::multithread::critical_section lock_;
    platform::unique_module module_;
    LONG uses_ = 0;
};

// Both live until the process ends (no destructor frees a module behind a user's back).
CountedModule& DataModule() {
    // Allocated and never deleted, so the module outlives static destruction.
    static auto* module = new CountedModule();
    return *module;
}
CountedModule& StatModule() {
    static auto* module = new CountedModule();
    return *module;
}

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

// Makes an object of the module's class through its class factory.
template <class T>
HRESULT CreateFromModule(HMODULE module, REFCLSID clsid, REFIID iid, platform::com_ptr<T>& out) {
    out.reset();
    if (module == nullptr) {
        return E_FAIL;
    }
    auto getClassObject =
        reinterpret_cast<GetClassObjectFn>(GetProcAddress(module, "DllGetClassObject"));
    // Both exports are required before the module is treated as a class server.
    if (getClassObject == nullptr || GetProcAddress(module, "DllCanUnloadNow") == nullptr) {
        return E_FAIL;
    }
    platform::com_ptr<IClassFactory> factory;
    HRESULT hr = getClassObject(clsid, IID_IClassFactory, factory.put_void());
    if (FAILED(hr) || !factory) {
        // A reported success with no factory is turned into E_FAIL.
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = factory->CreateInstance(nullptr, iid, out.put_void());
    if (SUCCEEDED(hr) && !out) {
        hr = E_FAIL;
    }
    return hr;
}

// Owns a BSTR copy of a wide string for one call and frees it when it leaves scope.
struct Bstr {
    explicit Bstr(const std::wstring& text)
        : text(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR text;
};

std::wstring RunningProgramPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring FolderOf(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    // The trailing backslash is kept: "C:\\App\\prog.exe" gives "C:\\App\\", to which Init appends
    // the module names; a path without a backslash gives an empty folder.
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

bool LoadStatisticsModule(const wchar_t* path) {
    return DataModule().Load(path);
}
void ReleaseStatisticsModule() {
    DataModule().Release();
}
long StatisticsModuleUseCount() {
    return DataModule().Uses();
}
HMODULE StatisticsModuleHandle() {
    return DataModule().Handle();
}

bool LoadStatReportModule(const wchar_t* path) {
    return StatModule().Load(path);
}
void ReleaseStatReportModule() {
    StatModule().Release();
}
long StatReportModuleUseCount() {
    return StatModule().Uses();
}

CStatClient* CStatClient::GetInstance() {
    return CProcessSingleton<CStatClient>::GetInstance();
}

CStatClient::CStatClient() = default;

CStatClient::~CStatClient() {
    Release();
}

bool CStatClient::Init(const CStatInitParams& params) {
    if (IsReady()) {
        return true;
    }
    const std::wstring moduleDir =
        params.moduleDir.empty() ? FolderOf(RunningProgramPath()) : params.moduleDir;
    // holdsData_ and holdsStat_ record the uses this client took, so Release lowers only the
    // counts it raised.
    holdsData_ = LoadStatisticsModule((moduleDir + L"zu_data.dll").c_str());
    if (!holdsData_) {
        Release();
        return false;
    }
    holdsStat_ = LoadStatReportModule((moduleDir + L"zu_stat_client.dll").c_str());
    if (!holdsStat_) {
        Release();
        return false;
    }
    const std::wstring programPath =
        params.programPath.empty() ? RunningProgramPath() : params.programPath;
    // The version text is read from the program file with '.' as the separator and passed to
    // Setup.
    const std::wstring version =
        zu::win32::version_utility::get_file_version(programPath.c_str(), L'.');
    platform::com_ptr<IZUStatReport> stat;
    if (FAILED(
            CreateFromModule(StatModule().Handle(), CLSID_ZUStatReport, IID_IZUStatReport, stat))) {
        Release();
        return false;
    }
    const Bstr product(L"kelvane");
    const Bstr versionText(version);
    const Bstr module(L"module");
    const Bstr channel(L"0000");
    if (FAILED(stat->Setup(product.text, versionText.text, module.text, channel.text))) {
        Release();
        return false;
    }
    // stat_ is set before MakeDataObject, so a failure there is cleaned up by Release like the
    // earlier steps.
    stat_ = std::move(stat);
    if (!MakeDataObject()) {
        Release();
        return false;
    }
    // The thread and flags are set last, so IsReady turns true only once both objects exist;
    // clearing gaveUp_ lets a later Init after Uninit queue again.
    Lock hold(lock_);
    threadId_ = GetCurrentThreadId();
    initialised_ = true;
    gaveUp_ = false;
    return true;
}

void CStatClient::Uninit() {
    Release();
    Lock hold(lock_);
    gaveUp_ = true;
    queue_.clear();
}

void CStatClient::Release() {
    {
        // The flags are cleared first so IsReady fails before the objects and modules go away.
        Lock hold(lock_);
        initialised_ = false;
        threadId_ = 0;
    }
    // The objects go before the modules that hold their code.
    data_.reset();
    stat_.reset();
    if (std::exchange(holdsStat_, false)) {
        ReleaseStatReportModule();
    }
    if (std::exchange(holdsData_, false)) {
        ReleaseStatisticsModule();
    }
}

bool CStatClient::MakeDataObject() {
    platform::com_ptr<IZUDataNode> data;
    if (FAILED(CreateFromModule(DataModule().Handle(), CLSID_ZUDataTree, IID_IZUDataNode, data))) {
        return false;
    }
    data_ = std::move(data);
    return true;
}

bool CStatClient::IsReady() const {
    Lock hold(lock_);
    return initialised_ && data_ && stat_ && threadId_ == GetCurrentThreadId();
}

std::size_t CStatClient::QueuedCount() const {
    Lock hold(lock_);
    return queue_.size();
}

bool CStatClient::Invoke(const std::string& key, const std::string& text) {
    return Request({key, text, 0, CStatRecord::kSetText});
}

bool CStatClient::InvokeKind1(const std::string& key, int value) {
    return Request({key, std::string(), value, CStatRecord::kSetInt});
}

bool CStatClient::InvokeKind2(const std::string& key, int amount) {
    return Request({key, std::string(), amount, CStatRecord::kAdd});
}

bool CStatClient::Request(CStatRecord record) {
    if (!IsReady()) {
        // threadId_ is 0 before Init succeeds and again after a failed Init or Release, so those
        // requests are queued unless the client has given up.
        Lock hold(lock_);
        // Queued only while nobody has initialised the client yet; once it runs on another
        // thread, or has given up, the request is dropped.
        if (threadId_ == 0 && !gaveUp_) {
            queue_.push_back(std::move(record));
        }
        return false;
    }
    return Apply(record);
}

bool CStatClient::Apply(const CStatRecord& record) {
    if (record.key.empty()) {
        return false;
    }
    // For "client\\startup" the walk looks up "client" under the root, then "startup" under it,
    // and writes the final node.
    platform::com_ptr<IZUDataNode> node = data_;
    std::size_t start = 0;
    while (node) {
        const std::size_t end = record.key.find('\\', start);
        const std::string segment =
            record.key.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const Bstr name(platform::Utf8ToWide(segment));
        VARIANT child;
        VariantInit(&child);
        platform::com_ptr<IZUDataNode> next;
        if (SUCCEEDED(node->GetChild(name.text, &child)) && child.vt == VT_DISPATCH &&
            child.pdispVal != nullptr) {
            // A failed QueryInterface leaves next null, which ends the walk.
            child.pdispVal->QueryInterface(IID_IZUDataNode, next.put_void());
        }
        // Releases the child reference the VARIANT holds; next keeps its own.
        VariantClear(&child);
        node = std::move(next);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // A segment that yields no node stores nothing; the request is still committed.
    if (node) {
        switch (record.kind) {
            case CStatRecord::kSetText: {
                const Bstr text(platform::Utf8ToWide(record.text));
                node->PutString(text.text);
                break;
            }
            case CStatRecord::kSetInt:
                node->PutInt(record.value);
                break;
            case CStatRecord::kAdd: {
                LONG current = 0;
                node->GetInt(&current);
                // Wraps like the 32-bit sum it is, without undefined overflow.
                node->PutInt(static_cast<LONG>(static_cast<std::uint32_t>(current) +
                                               static_cast<std::uint32_t>(record.value)));
                break;
            }
            default:
                break;
        }
    }
    // Every applied request is handed over and followed by a fresh data object, so each one is
    // reported separately.
    Commit(1);
    return true;
}

bool CStatClient::ReplayQueued() {
    std::deque<CStatRecord> queued;
    {
        Lock hold(lock_);
        // The queue is taken out under the lock so that Apply runs without holding it.
        queued.swap(queue_);
    }
    // Queued requests are discarded when the client is not ready on this thread.
    if (!IsReady()) {
        Lock hold(lock_);
        gaveUp_ = true;
        return false;
    }
    for (const CStatRecord& record : queued) {
        // Each record's result is ignored; the replay reports only whether the client was ready.
        Apply(record);
    }
    return true;
}

bool CStatClient::Commit(int flag) {
    if (!IsReady()) {
        return false;
    }
    platform::com_ptr<IDispatch> data;
    data_.query(IID_IDispatch, data);
    const bool handedOver = data && SUCCEEDED(stat_->Commit(data.get()));
    if (flag == 1) {
        // A fresh object follows even when the hand-over failed; if making it fails, data_ stays
        // null and IsReady is false afterwards.
        data_.reset();
        MakeDataObject();
    }
    return handedOver;
}
