#include "softmgr/software_update_db_downloader.h"

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "luabridge/lua_registration.h"
#include "softmgr/config_file_downloader.h"
#include "storage/import/unzip_file.h"
#include "utility/filesystem.h"
#include "utility/text.h"

namespace {

// A download's file name stays inside the version folder: not empty, not made only of dots
// and blanks (which the file system trims to nothing or to the parent), no folder or drive
// separator.
bool IsPlainFileName(const std::wstring& name) {
    if (name.find_first_of(L"\\:") != std::wstring::npos) {
        return false;
    }
    return name.find_first_not_of(L". ") != std::wstring::npos;
}

}  // namespace

int CLuaSoftwareUpateDBCallBack::Call(bool ok, const std::wstring& url, const std::wstring& path,
                                      int version) {
    std::string url8;
    std::string path8;
    zu::text::utf16_to_utf8(url.c_str(), url.size(), url8);
    zu::text::utf16_to_utf8(path.c_str(), path.size(), path8);
    int result = 0;
    Invoke(
        L"CLuaSoftwareUpateDBCallBack",
        [&result](lua_State* L) { result = static_cast<int>(lua_tointeger(L, -1)); }, ok ? 1 : 0,
        url8, path8, version);
    return result;
}

CSoftwareUpdateDBDownloader::CSoftwareUpdateDBDownloader(CConfigFileDownloader* downloader,
                                                         std::wstring tempDir)
    : downloader_(downloader), tempDir_(std::move(tempDir)), window_(this) {
    window_.Create();
}

CSoftwareUpdateDBDownloader::~CSoftwareUpdateDBDownloader() {
    if (downloader_ != nullptr) {
        downloader_->Cancel(this);
    }
    // A worker still unpacking stops at its next entry; what it leaves is not told to anyone.
    stopUnpacking_.store(true);
    for (auto& [generation, unpack] : unpacks_) {
        if (unpack->worker.joinable()) {
            unpack->worker.join();
        }
        if (!unpack->ok) {
            zu::filesystem::dir_utility::delete_dir_tree(unpack->folder.c_str());
        }
    }
    window_.DestroyIfCreated();
}

std::uint64_t CSoftwareUpdateDBDownloader::ReadMaxUnpackedBytes(const std::wstring& profilesDir) {
    if (profilesDir.empty()) {
        return kDefaultMaxUnpackedBytes;
    }
    const std::wstring settings = profilesDir + L"config.ini";
    const UINT mb =
        GetPrivateProfileIntW(L"Catalogue", L"UpdateMaxMB",
                              static_cast<INT>(kDefaultMaxUnpackedBytes >> 20), settings.c_str());
    return static_cast<std::uint64_t>(mb) << 20;
}

std::uint64_t CSoftwareUpdateDBDownloader::ReadMaxUnpackedEntries(const std::wstring& profilesDir) {
    if (profilesDir.empty()) {
        return kDefaultMaxUnpackedEntries;
    }
    const std::wstring settings = profilesDir + L"config.ini";
    return GetPrivateProfileIntW(L"Catalogue", L"UpdateMaxEntries",
                                 static_cast<INT>(kDefaultMaxUnpackedEntries), settings.c_str());
}

CSoftwareUpdateDBDownloader* CSoftwareUpdateDBDownloader::GetInstance(void* /*userData*/) {
    // The downloader is made first, so it outlives this object at exit.
    static CConfigFileDownloader* downloader = CConfigFileDownloader::GetInstance();
    static CSoftwareUpdateDBDownloader instance(downloader,
                                                CConfigFileDownloader::Folders().tempDir);
    static const bool capped = [] {
        const std::wstring& profilesDir = CConfigFileDownloader::Folders().profilesDir;
        instance.SetMaxUnpackedBytes(ReadMaxUnpackedBytes(profilesDir));
        instance.SetMaxUnpackedEntries(ReadMaxUnpackedEntries(profilesDir));
        return true;
    }();
    (void)capped;
    return &instance;
}

std::wstring CSoftwareUpdateDBDownloader::VersionFolder(int version) const {
    return tempDir_ + std::to_wstring(version) + L"\\";
}

bool CSoftwareUpdateDBDownloader::PrepareSavePath(const std::wstring& url, int version) {
    const std::size_t slash = url.rfind(L'/');
    if (slash == std::wstring::npos) {
        return true;
    }
    const std::wstring name = url.substr(slash + 1);
    if (!IsPlainFileName(name)) {
        return false;
    }
    const std::wstring folder = VersionFolder(version);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    const bool isFolder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (!isFolder && !CreateDirectoryW(folder.c_str(), nullptr)) {
        return false;
    }
    savePath_ = folder + name;
    return true;
}

bool CSoftwareUpdateDBDownloader::RequestSoftwareUpdateDB(
    const std::wstring& url, int version, std::unique_ptr<CLuaSoftwareUpateDBCallBack> callback) {
    if (callback != nullptr) {
        waiting_.clear();
        done_ = FALSE;
        waiting_.push_back(std::move(callback));
    }
    if (done_) {
        Notify(true, url, savePath_, version);
        return true;
    }
    // The running download would land in this request's state: it ends here, untold, and a
    // retry it has asked for is ignored.
    ++generation_;
    if (downloader_ != nullptr) {
        downloader_->Cancel(this);
    }
    if (!PrepareSavePath(url, version)) {
        return false;
    }
    version_ = version;
    url_ = url;
    retries_ = 0;
    if (!savePath_.empty() && zu::filesystem::file_utility::is_file(savePath_.c_str()) &&
        !DeleteFileW(savePath_.c_str())) {
        return false;  // an earlier copy would be taken for the new one
    }
    return StartAttempt();
}

bool CSoftwareUpdateDBDownloader::StartAttempt() {
    return downloader_ != nullptr &&
           downloader_->Download(url_.c_str(), savePath_.c_str(),
                                 &CSoftwareUpdateDBDownloader::OnDownloaded, this);
}

void CSoftwareUpdateDBDownloader::OnDownloaded(BOOL ok, void* context) {
    auto* self = static_cast<CSoftwareUpdateDBDownloader*>(context);
    if (ok) {
        self->OnSucceeded();
    } else {
        self->OnFailed();
    }
}

void CSoftwareUpdateDBDownloader::OnFailed() {
    if (retries_ >= kMaxRetries) {
        Notify(false, url_, savePath_, version_);
        return;
    }
    ++retries_;
    if (!PostMessageW(window_.Handle(), kRetryMessage, generation_, 0)) {
        Notify(false, url_, savePath_, version_);
    }
}

void CSoftwareUpdateDBDownloader::OnSucceeded() {
    retries_ = 0;
    const std::size_t dot = savePath_.rfind(L'.');
    const std::wstring extension =
        dot == std::wstring::npos ? std::wstring() : savePath_.substr(dot + 1);
    if (extension == L"zip") {
        StartUnpack();
        return;
    }
    done_ = TRUE;
    Notify(true, url_, savePath_, version_);
}

void CSoftwareUpdateDBDownloader::StartUnpack() {
    auto unpack = std::make_unique<Unpack>();
    unpack->folder = VersionFolder(version_);
    Unpack* state = unpack.get();
    const WPARAM generation = generation_;
    const HWND window = window_.Handle();
    const std::wstring zip = savePath_;
    storage::ZipLimits limits;
    limits.maxEntryBytes = maxUnpackedBytes_;
    limits.maxTotalBytes = maxUnpackedBytes_;
    limits.maxEntries = maxUnpackedEntries_;
    limits.stop = &stopUnpacking_;
    try {
        unpack->worker = std::thread([state, generation, window, zip, limits] {
            state->ok = storage::UnzipFile(zip.c_str(), state->folder.c_str(), limits,
                                           storage::ZipEntryFaults::FailArchive, state->why);
            // Read on the window's thread once this message arrives (after the join there).
            PostMessageW(window, kUnpackedMessage, generation, 0);
        });
    } catch (const std::system_error&) {
        zu::filesystem::dir_utility::delete_dir_tree(unpack->folder.c_str());
        Notify(false, url_, unpack->folder, version_);
        return;
    }
    unpacks_[generation] = std::move(unpack);
}

void CSoftwareUpdateDBDownloader::OnUnpacked(WPARAM generation) {
    const auto it = unpacks_.find(generation);
    if (it == unpacks_.end()) {
        return;
    }
    std::unique_ptr<Unpack> unpack = std::move(it->second);
    unpacks_.erase(it);
    unpack->worker.join();
    const bool current = generation == generation_;
    // A folder whose unpack failed or was refused holds nothing to import: what it unpacked
    // before it stopped goes with it, unless a later request downloads into it now.
    if (!unpack->ok) {
        OutputDebugStringW((L"The catalogue update into " + unpack->folder +
                            L" was not unpacked: " + unpack->why + L"\n")
                               .c_str());
    }
    if (!unpack->ok && (current || unpack->folder != VersionFolder(version_))) {
        zu::filesystem::dir_utility::delete_dir_tree(unpack->folder.c_str());
    }
    if (!current) {
        return;  // a later request took over; its own end is told
    }
    done_ = unpack->ok ? TRUE : FALSE;
    Notify(unpack->ok, url_, unpack->folder, version_);
}

BOOL CSoftwareUpdateDBDownloader::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM,
                                                       LRESULT& result, DWORD mapId) {
    if (mapId != 0 || (message != kRetryMessage && message != kUnpackedMessage)) {
        return FALSE;
    }
    result = 0;
    if (message == kUnpackedMessage) {
        OnUnpacked(wParam);
        return TRUE;
    }
    if (wParam != generation_) {
        return TRUE;  // asked for by a download that a later request replaced
    }
    // An attempt that cannot start counts as a failed one, so the waiting functions are told
    // after the last.
    if (!PrepareSavePath(url_, version_) || !StartAttempt()) {
        OnFailed();
    }
    return TRUE;
}

// The waiting list is taken first: a called function may ask again.
void CSoftwareUpdateDBDownloader::Notify(bool ok, const std::wstring& url, const std::wstring& path,
                                         int version) {
    std::vector<std::unique_ptr<CLuaSoftwareUpateDBCallBack>> called;
    called.swap(waiting_);
    const std::wstring urlCopy = url;
    const std::wstring pathCopy = path;
    for (auto& callback : called) {
        callback->Call(ok, urlCopy, pathCopy, version);
        callback.reset();
    }
}

namespace {

using Self = CSoftwareUpdateDBDownloader;

// RequestSoftwareUpdateDB(url, version, function): boolean; no values for another self, a
// missing object or url, or when the function's holder cannot be made.
int RequestSoftwareUpdateDB(lua_State* L) {
    Self* self = LuaTestSelf<Self>(L, Self::kClassName);
    if (self == nullptr || lua_type(L, 2) != LUA_TSTRING) {
        return 0;
    }
    std::size_t length = 0;
    const char* text = lua_tolstring(L, 2, &length);
    std::wstring url;
    zu::text::utf8_to_utf16(text, length, url);
    // A version beyond 32 bits is refused, not wrapped into another version's folder.
    const lua_Number number = luaL_checknumber(L, 3);
    if (!(number > -2147483649.0) || !(number < 2147483648.0)) {
        luaL_argerror(L, 3, "number out of range");
    }
    const int version = static_cast<int>(number);
    std::unique_ptr<CLuaSoftwareUpateDBCallBack> callback;
    if (lua_isfunction(L, 4)) {
        lua_pushvalue(L, 4);
        const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
        callback.reset(new (std::nothrow) CLuaSoftwareUpateDBCallBack(L, reference));
        if (callback == nullptr) {
            luaL_unref(L, LUA_REGISTRYINDEX, reference);
            return 0;
        }
    }
    lua_pushboolean(L, self->RequestSoftwareUpdateDB(url, version, std::move(callback)) ? 1 : 0);
    return 1;
}

void* Accessor(void* userData) {
    return CSoftwareUpdateDBDownloader::GetInstance(userData);
}

const LuaMethodEntry kMethods[] = {
    {"RequestSoftwareUpdateDB", &RequestSoftwareUpdateDB, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

void CSoftwareUpdateDBDownloader::Register(ZULRT_ENV env, void* (*accessor)(void*)) {
    RegisterLuaGlobalObject(
        env, LuaGlobalObjectRecord{accessor != nullptr ? accessor : &Accessor, nullptr, kObjectName,
                                   kClassName, kMethods, nullptr});
}
