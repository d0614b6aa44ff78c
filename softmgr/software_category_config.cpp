/*
 * Downloads configuration files through a shared downloader and reads the default-rank file into
 * category counts and a page size, which Lua reaches as a global object. A Lua call to
 * RequestCategoryCfg queues its callback. When the file is already loaded, the queue is flushed at
 * once; otherwise a download starts, and its completion (OnDefaultRankDone) marks the object
 * loaded, parses the saved file with the host parser and calls every queued callback. SetParser
 * must run before the first GetInstance, because the process-wide object copies the parser when it
 * is built. The Lua methods find the object through argument 1's metatable.
 */
#include "softmgr/software_category_config.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <limits>
#include <new>
#include <utility>

#include "luabridge/lua_registration.h"
#include "platform/unique_handle.h"
#include "softmgr/config_file_downloader.h"
#include "utility/filesystem.h"
#include "utility/text.h"
#include "zufs.h"

namespace {

// Holds the parser that GetInstance copies into the process-wide object. It is null until
// SetParser runs, and a parser set after the first GetInstance never reaches that object.
CSoftwareCategoryConfig::RecordParser& TheParser() {
    static CSoftwareCategoryConfig::RecordParser parser = nullptr;
    return parser;
}

// A file of the virtual file system.
struct zufs_file_traits {
    using pointer = ZUFS_HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer file) noexcept { ZUFS_CloseFile(file); }
};
using unique_zufs_file = platform::unique_any<zufs_file_traits>;

// The whole file; false when it cannot be opened or read, or is larger than a file read whole
// may be.
bool ReadWholeFile(const std::wstring& path, std::string& data) {
    // A file on the disk is measured before the virtual file system reads it whole.
    const std::uint64_t diskSize = zu::filesystem::file_utility::get_filesize(path.c_str());
    // A size the disk cannot report does not refuse the read: the path may still open through the
    // virtual file system, whose own size is checked below.
    if (diskSize != zu::filesystem::file_utility::kFailedSize &&
        diskSize > zu::filesystem::file_utility::kMaxWholeFileBytes) {
        return false;
    }
    ZUFS_HANDLE opened = nullptr;
    // A nonzero status or a null handle both count as a failed open.
    if (ZUFS_OpenFile(path.c_str(), "r", &opened, 0) != 0 || opened == nullptr) {
        return false;
    }
    const unique_zufs_file file(opened);
    // The virtual file system's size bounds the buffer. A negative size means the file could not
    // be measured.
    const std::int64_t size = ZUFS_GetFileSize(file.get());
    if (size < 0 ||
        static_cast<std::uint64_t>(size) > zu::filesystem::file_utility::kMaxWholeFileBytes) {
        return false;
    }
    // The buffer is sized first and filled in place. A zero-byte file returns true with empty
    // data, which LoadDefaultRanks treats as nothing to load.
    data.assign(static_cast<std::size_t>(size), '\0');
    if (size == 0) {
        return true;
    }
    const std::int64_t read = ZUFS_ReadFile(file.get(), data.data(), size);
    if (read < 0) {
        return false;
    }
    // A short read trims the string to the bytes actually read: a size of 100 with a read of 60
    // leaves 60 bytes.
    data.resize(static_cast<std::size_t>(read));
    return true;
}

// Converts the field with _wtoi, so a missing field and non-numeric text both give 0.
int FieldNumber(const std::vector<std::wstring>& group, std::size_t index) {
    return index < group.size() ? _wtoi(group[index].c_str()) : 0;
}

}  // namespace

// Each path is the folder with a file name appended, so both folders must already end with a
// separator. profilesDir_ is kept so that Start can look up the server address.
CSoftwareCategoryConfig::CSoftwareCategoryConfig(CConfigFileDownloader* downloader,
                                                 std::wstring dataDir, std::wstring profilesDir,
                                                 RecordParser parser)
    : downloader_(downloader),
      parser_(parser),
      cfgPath_(dataDir + L"c.cfg"),
      blackListPath_(profilesDir + L"BlackList.xml"),
      fastInstallPath_(profilesDir + L"FastInstall.xml"),
      profilesDir_(std::move(profilesDir)) {}

// Cancelling with this object as the key keeps the downloader from calling a completion with a
// context that no longer exists.
CSoftwareCategoryConfig::~CSoftwareCategoryConfig() {
    if (downloader_ != nullptr) {
        downloader_->Cancel(this);
    }
}

CSoftwareCategoryConfig* CSoftwareCategoryConfig::GetInstance(void* /*userData*/) {
    // The downloader is made first, so it outlives this object at exit.
    static CConfigFileDownloader* downloader = CConfigFileDownloader::GetInstance();
    // Both folders are read from the downloader on the first call only, and the parser is copied
    // from TheParser at that moment.
    static CSoftwareCategoryConfig instance(downloader, CConfigFileDownloader::Folders().dataDir,
                                            CConfigFileDownloader::Folders().profilesDir,
                                            TheParser());
    return &instance;
}

void CSoftwareCategoryConfig::SetParser(RecordParser parser) {
    TheParser() = parser;
}

bool CSoftwareCategoryConfig::Start(const wchar_t* serverPath, const std::wstring& savePath,
                                    void (*completion)(BOOL, void*)) {
    // The server address is looked up again on each start. An empty address or a missing
    // downloader returns false and starts nothing.
    const std::wstring server = CConfigFileDownloader::ServerAddress(profilesDir_);
    if (server.empty() || downloader_ == nullptr) {
        return false;
    }
    const std::wstring url = server + serverPath;
    // This object is the completion's context; OnDefaultRankDone casts it back.
    return downloader_->Download(url.c_str(), savePath.c_str(), completion, this);
}

bool CSoftwareCategoryConfig::UpdateBlackList() {
    return Start(kBlackListPath, blackListPath_, nullptr);
}

bool CSoftwareCategoryConfig::UpdateFastInstall() {
    return Start(kFastInstallPath, fastInstallPath_, nullptr);
}

bool CSoftwareCategoryConfig::RequestCategoryCfg(
    std::unique_ptr<CLuaCategoryCfgCallBack> callback) {
    // A null callback queues nothing but still loads or flushes. A callback is queued even when
    // the download then fails to start.
    if (callback != nullptr) {
        waiting_.push_back(std::move(callback));
    }
    // Once loaded, no new download starts, so this method never refreshes the categories. Two
    // requests made before a completion start two downloads; the first successful one calls both
    // callbacks.
    if (loaded_) {
        CallWaiting();
        return true;
    }
    return Start(kDefaultRankPath, cfgPath_, &CSoftwareCategoryConfig::OnDefaultRankDone);
}

void CSoftwareCategoryConfig::OnDefaultRankDone(BOOL ok, void* context) {
    auto* self = static_cast<CSoftwareCategoryConfig*>(context);
    if (!ok) {
        return;  // the waiting functions wait for a later successful download
    }
    // loaded_ is set before the callbacks run, so a callback that asks again is answered from the
    // loaded data rather than starting another download.
    self->loaded_ = TRUE;
    self->LoadDefaultRanks();
    self->CallWaiting();
}

// Each read replaces what an earlier one gave, so two downloads under way count once. The
// last group carries the page size; a file without groups keeps the earlier one.
void CSoftwareCategoryConfig::LoadDefaultRanks() {
    // Clearing first means a failed read leaves no categories, while loaded_ stays true.
    categories_.clear();
    std::string data;
    if (!ReadWholeFile(cfgPath_, data) || data.empty() || parser_ == nullptr) {
        return;
    }
    std::vector<std::vector<std::wstring>> groups;
    parser_(data.data(), data.size(), groups);
    if (groups.empty()) {
        return;
    }
    // Every group but the last becomes a category with field 0 as its name and field 1 as its
    // count. Groups {["A","12"],["B","5"],["x","20"]} give A=12, B=5 and a page size of 20.
    for (std::size_t i = 0; i + 1 < groups.size(); ++i) {
        categories_.push_back(
            {groups[i].empty() ? std::wstring() : groups[i][0], FieldNumber(groups[i], 1)});
    }
    pageSize_ = FieldNumber(groups.back(), 1);
}

// A called function may ask again: it then finds a fresh list.
void CSoftwareCategoryConfig::CallWaiting() {
    std::vector<std::unique_ptr<CLuaCategoryCfgCallBack>> called;
    called.swap(waiting_);
    // Each callback is destroyed right after its call, in the order it was queued.
    for (auto& callback : called) {
        callback->Call(true);
        callback.reset();
    }
}

int CSoftwareCategoryConfig::GetCountByName(const wchar_t* name) const {
    if (name == nullptr) {
        return 0;
    }
    for (const CategoryCount& category : categories_) {
        // The match is a linear, case-sensitive comparison with each stored name.
        if (std::wcscmp(category.name.c_str(), name) == 0) {
            return category.count;
        }
    }
    return 0;
}

int CSoftwareCategoryConfig::GetTotalCount() const {
    // The server's counts are summed wide and the total held to what an int can say, so that
    // large counts never wrap to a negative total.
    long long total = 0;
    for (const CategoryCount& category : categories_) {
        total += category.count;
    }
    // Counts of 2147483647 and 1 sum to 2147483648, which is clamped to 2147483647.
    return static_cast<int>(std::clamp<long long>(total, std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

namespace {

using Self = CSoftwareCategoryConfig;

// Argument 1 as this class's object: false (no values) for another value; `object` is null
// when the userdata holds none.
bool TakeSelf(lua_State* L, Self*& object) {
    object = nullptr;
    // lua_getmetatable pushes a value only when the userdata has a metatable, so the early return
    // leaves the stack unchanged.
    if (lua_touserdata(L, 1) == nullptr || !lua_getmetatable(L, 1)) {
        return false;
    }
    luaL_getmetatable(L, Self::kClassName);
    const bool match = lua_rawequal(L, -1, -2) != 0;
    // Pops both the userdata's metatable and the registered class metatable.
    lua_pop(L, 2);
    if (match) {
        // The userdata holds a pointer to the object, not the object itself.
        object = *static_cast<Self**>(lua_touserdata(L, 1));
    }
    return match;
}

int RequestCategoryCfg(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self) || self == nullptr) {
        return 0;
    }
    std::unique_ptr<CLuaCategoryCfgCallBack> callback;
    // A non-function argument 2 means no callback, and the request still runs. The function is
    // pinned in the registry so that it outlives this call.
    if (lua_isfunction(L, 2)) {
        lua_pushvalue(L, 2);
        const int reference = luaL_ref(L, LUA_REGISTRYINDEX);
        callback.reset(new (std::nothrow) CLuaCategoryCfgCallBack(L, reference));
        if (callback == nullptr) {
            // When allocation fails, the reference is released and the call returns no values.
            luaL_unref(L, LUA_REGISTRYINDEX, reference);
            return 0;
        }
    }
    lua_pushboolean(L, self->RequestCategoryCfg(std::move(callback)) ? 1 : 0);
    return 1;
}

int GetCountByName(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self)) {
        return 0;
    }
    int count = 0;
    if (self != nullptr) {
        std::size_t length = 0;
        // luaL_checklstring raises a Lua error when argument 2 is not a string.
        const char* text = luaL_checklstring(L, 2, &length);
        std::wstring name;
        // The UTF-8 text is converted to UTF-16 so that it can be compared with the wide names.
        zu::text::utf8_to_utf16(text, length, name);
        count = self->GetCountByName(name.c_str());
    }
    lua_pushinteger(L, count);
    return 1;
}

int GetTotalCount(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self)) {
        return 0;
    }
    // A matching userdata that holds no object yields 0, whereas RequestCategoryCfg and the update
    // methods return no values in that case.
    lua_pushinteger(L, self != nullptr ? self->GetTotalCount() : 0);
    return 1;
}

int GetPageSize(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self)) {
        return 0;
    }
    lua_pushinteger(L, self != nullptr ? self->GetPageSize() : 0);
    return 1;
}

int UpdateBlackList(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self) || self == nullptr) {
        return 0;
    }
    lua_pushboolean(L, self->UpdateBlackList() ? 1 : 0);
    return 1;
}

int UpdateFastInstall(lua_State* L) {
    Self* self = nullptr;
    if (!TakeSelf(L, self) || self == nullptr) {
        return 0;
    }
    lua_pushboolean(L, self->UpdateFastInstall() ? 1 : 0);
    return 1;
}

// The default accessor; the user data is passed on, and GetInstance ignores it.
void* Accessor(void* userData) {
    return CSoftwareCategoryConfig::GetInstance(userData);
}

// The null entry ends the table.
const LuaMethodEntry kMethods[] = {
    {"RequestCategoryCfg", &RequestCategoryCfg, nullptr},
    {"GetCountByName", &GetCountByName, nullptr},
    {"GetTotalCount", &GetTotalCount, nullptr},
    {"GetPageSize", &GetPageSize, nullptr},
    {"UpdateBlackList", &UpdateBlackList, nullptr},
    {"UpdateFastInstall", &UpdateFastInstall, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

void CSoftwareCategoryConfig::Register(ZULRT_ENV env, void* (*accessor)(void*)) {
    RegisterLuaGlobalObject(
        env, LuaGlobalObjectRecord{accessor != nullptr ? accessor : &Accessor, nullptr, kObjectName,
                                   kClassName, kMethods, nullptr});
}
