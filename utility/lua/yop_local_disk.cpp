#include "utility/lua/yop_local_disk.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/unique_handle.h"
#include "utility/aes.h"
#include "utility/filesystem.h"
#include "utility/lua/yop_codec.h"
#include "utility/lua/yop_errors.h"
#include "utility/lua/yop_module.h"
#include "utility/text.h"

namespace yop::storage {
namespace {

constexpr wchar_t kWindowClass[] = L"yop.storage.local_window";
constexpr wchar_t kWindowTitle[] = L"yop.local_disk.window";

bool register_window_class(WNDPROC procedure) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(nullptr, kWindowClass, &existing)) {
        return true;
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = procedure;
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetClassInfoExW(nullptr, kWindowClass, &existing);
}

}  // namespace

local_window::~local_window() {
    if (hwnd_ != nullptr && IsWindow(hwnd_)) {
        DestroyWindow(hwnd_);
    }
}

WNDPROC local_window::GetWindowProc() {
    return &local_window::window_proc;
}

void local_window::OnFinalMessage(HWND /*hwnd*/) {
    hwnd_ = nullptr;
}

bool local_window::create() {
    if (hwnd_ != nullptr) {
        return true;
    }
    if (!register_window_class(GetWindowProc())) {
        return false;
    }
    return CreateWindowExW(0, kWindowClass, kWindowTitle, WS_POPUP, CW_USEDEFAULT, CW_USEDEFAULT, 0,
                           0, GetDesktopWindow(), nullptr, nullptr, this) != nullptr;
}

LRESULT CALLBACK local_window::window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<local_window*>(create->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<local_window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(hwnd, message, wparam, lparam);
    }
    LRESULT result = 0;
    if (!self->ProcessWindowMessage(hwnd, message, wparam, lparam, result)) {
        result = DefWindowProcW(hwnd, message, wparam, lparam);
    }
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        self->OnFinalMessage(hwnd);
    }
    return result;
}

BOOL local_window::ProcessWindowMessage(HWND /*hwnd*/, UINT message, WPARAM wparam, LPARAM lparam,
                                        LRESULT& result, DWORD /*map_id*/) {
    result = 0;
    if (message == kCompletionMessage) {
        if (on_complete_ != nullptr) {
            on_complete_(wparam, lparam);
        }
        return TRUE;
    }
    return FALSE;
}

}  // namespace yop::storage

namespace yop {
namespace {

namespace bencoding = encoding::bencoding;

// A function kept in the Lua registry. Released with the state it came from, unless the state
// is already closing (abandon).
class registry_ref {
  public:
    registry_ref() = default;
    ~registry_ref() {
        if (L_ != nullptr) {
            luaL_unref(L_, LUA_REGISTRYINDEX, ref_);
        }
    }
    registry_ref(const registry_ref&) = delete;
    registry_ref& operator=(const registry_ref&) = delete;

    // Takes the value at index of L; released later through owner, a thread of the same state.
    void take(lua_State* L, int index, lua_State* owner) {
        lua_pushvalue(L, index);
        ref_ = luaL_ref(L, LUA_REGISTRYINDEX);
        L_ = owner;
    }
    // Pushes the function (nil without one).
    void push(lua_State* L) const { lua_rawgeti(L, LUA_REGISTRYINDEX, ref_); }
    void abandon() { L_ = nullptr; }

  private:
    lua_State* L_ = nullptr;
    int ref_ = LUA_NOREF;
};

// Holds a named mutex acquired by wait_for_mutex.
class held_mutex {
  public:
    explicit held_mutex(HANDLE mutex) : mutex_(mutex) {}
    ~held_mutex() { ReleaseMutex(mutex_); }
    held_mutex(const held_mutex&) = delete;
    held_mutex& operator=(const held_mutex&) = delete;

  private:
    HANDLE mutex_;
};

// One read or write. A worker owns nothing of it: the module keeps it until the worker has
// been joined.
struct request {
    std::uint64_t id = 0;
    lua_State* thread = nullptr;  // the thread the callback is called on
    registry_ref callback;
    int code = error::none;
    bool is_write = false;
    bool asynchronous = false;
    std::wstring path;
    std::wstring root;
    std::wstring folder;
    std::string key;
    std::string data;
    platform::unique_handle stop;    // set to cut a worker's wait for the mutex short
    platform::unique_handle worker;  // the worker thread
};

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_folder_name(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        if (!is_letter_or_digit(c)) {
            return false;
        }
    }
    return true;
}

bool is_file_name(const std::string& name) {
    if (name.empty() || !is_letter_or_digit(name[0])) {
        return false;
    }
    for (const char c : name) {
        if (!is_letter_or_digit(c) && c != '_' && c != '.') {
            return false;
        }
    }
    return true;
}

// The storage root: the runtime global "yop.profiles_path", with Windows separators.
std::wstring storage_root(lua_State* L) {
    lua_getfield(L, LUA_GLOBALSINDEX, "yop.profiles_path");
    std::size_t size = 0;
    const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
    std::wstring root;
    zu::text::utf8_to_utf16(text, size, root);
    lua_pop(L, 1);
    for (wchar_t& c : root) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return root;
}

// True when the name is a link (to a folder, a file or nothing): the store never writes or
// deletes through one, wherever it points.
bool is_link(const std::wstring& path) {
    WIN32_FIND_DATAW found{};
    const platform::unique_find find(FindFirstFileW(path.c_str(), &found));
    return find && (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// True when the store's root, or the store folder in it, is a link: nothing is written, made or
// deleted through either.
bool passes_link(const std::wstring& root, const std::wstring& folder) {
    std::wstring bare = root;
    while (!bare.empty() && bare.back() == L'\\') {
        bare.pop_back();
    }
    return (!bare.empty() && is_link(bare)) || is_link(folder);
}

// A file of its own: no folder, no link, no device or FIFO.
bool is_plain_file(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The mutex that serialises every access to one file across threads and processes.
std::wstring mutex_name(const std::wstring& path) {
    std::wstring name = path;
    for (wchar_t& c : name) {
        if (c == L'\\') {
            c = L'/';
        }
    }
    return name;
}

// Opens and waits for the file's mutex; null (and no hold) when it cannot be had or the stop
// event was set.
platform::unique_handle wait_for_mutex(const request& r) {
    platform::unique_handle mutex(CreateMutexW(nullptr, FALSE, mutex_name(r.path).c_str()));
    if (!mutex) {
        return mutex;
    }
    DWORD wait = WAIT_FAILED;
    if (r.stop) {
        const HANDLE handles[] = {mutex.get(), r.stop.get()};
        wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    } else {
        wait = WaitForSingleObject(mutex.get(), INFINITE);
    }
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
        return platform::unique_handle();
    }
    return mutex;
}

// The 16-byte key as an AES-128 cipher; false when it is another size or refused.
bool make_cipher(const std::string& key, zu::crypto::aes& cipher) {
    return key.size() == 16 &&
           cipher.set_key(reinterpret_cast<const unsigned char*>(key.data()), 128) == 0;
}

int write_file(request& r) {
    // Enciphered before the file is touched, so a bad key leaves the old file in place.
    std::string content;
    if (!r.key.empty()) {
        zu::crypto::aes cipher;
        if (!make_cipher(r.key, cipher)) {
            return error::local_disk_encrypt_key;
        }
        if (!cipher.encrypt_string(r.data, 0, content)) {
            return error::local_disk_encrypt;
        }
    } else {
        content = std::move(r.data);
    }
    const platform::unique_handle mutex = wait_for_mutex(r);
    if (!mutex) {
        return error::local_disk_mutex;
    }
    const held_mutex hold(mutex.get());
    // A store folder that is a link is no folder of the store: nothing is written through it.
    if (passes_link(r.root, r.folder) ||
        !zu::filesystem::dir_utility::make_dir_tree(r.folder.c_str())) {
        return error::local_disk_create_directory;
    }
    // Written aside and renamed over the old file, which stays whole if the write fails.
    if (!zu::filesystem::file_utility::replace_file(r.path.c_str(), content)) {
        return GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PATH_NOT_FOUND
                   ? error::local_disk_create_file
                   : error::local_disk_write_file;
    }
    return error::none;
}

int read_file(request& r) {
    const platform::unique_handle mutex = wait_for_mutex(r);
    if (!mutex) {
        return error::local_disk_mutex;
    }
    {
        const held_mutex hold(mutex.get());
        // A stored table is small: a larger file is refused rather than read whole.
        if (!zu::filesystem::file_utility::read_whole_file(r.path.c_str(), r.data)) {
            // A name that is no file (missing, a folder, a FIFO) has no stored table.
            const DWORD failure = GetLastError();
            return failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND ||
                           failure == ERROR_ACCESS_DENIED
                       ? error::local_disk_file_not_exist
                       : error::local_disk_read_file;
        }
    }
    if (!r.key.empty()) {
        zu::crypto::aes cipher;
        if (!make_cipher(r.key, cipher)) {
            return error::local_disk_encrypt_key;
        }
        std::string plain;
        if (!cipher.decrypt_string(r.data, 0, plain)) {
            return error::local_disk_decrypt;
        }
        r.data = std::move(plain);
    }
    return error::none;
}

int run_request(request& r) {
    if (r.code != error::none) {
        return r.code;
    }
    return r.is_write ? write_file(r) : read_file(r);
}

// Pushes the value stored in the text, or returns the error number (nothing pushed).
int push_stored_value(lua_State* L, const std::string& text) {
    std::size_t pos = 0;
    const int code = bencoding::decode(L, text.data(), text.size(), pos, bencoding::dialect::typed);
    if (code != error::none) {
        return code;
    }
    if (pos != text.size()) {
        lua_pop(L, 1);
        return error::bencoding_redundancy_chars;
    }
    return error::none;
}

// The process-wide store: its window and the asynchronous requests still running or waiting
// for their completion. User-interface thread only, except the workers, which touch only
// their own request.
class local_disk {
  public:
    static local_disk& instance() {
        static local_disk store;
        return store;
    }

    local_disk(const local_disk&) = delete;
    local_disk& operator=(const local_disk&) = delete;

    ~local_disk() {
        for (auto& entry : requests_) {
            stop(*entry.second);
        }
    }

    void create_window() {
        if (!window_) {
            window_ = std::make_unique<storage::local_window>(&local_disk::on_completion);
        }
        window_->create();
    }

    // Starts the request on a worker, or posts its completion at once when it already failed.
    // False when neither could be done (the caller then reports the code itself).
    bool start(std::unique_ptr<request> r) {
        if (!window_ || window_->hwnd() == nullptr || r->thread == nullptr) {
            return false;
        }
        r->id = ++last_id_;
        request* raw = r.get();
        requests_.emplace(raw->id, std::move(r));
        if (raw->code == error::none) {
            raw->stop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            unsigned thread_id = 0;
            if (raw->stop) {
                raw->worker.reset(reinterpret_cast<HANDLE>(
                    _beginthreadex(nullptr, 0, &local_disk::worker_main, raw, 0, &thread_id)));
            }
            if (raw->worker) {
                return true;
            }
            raw->code = error::local_disk_mutex;
        }
        post_completion(*raw);
        return true;
    }

  private:
    local_disk() = default;

    static unsigned __stdcall worker_main(void* argument) {
        auto* r = static_cast<request*>(argument);
        r->code = run_request(*r);
        post_completion(*r);
        return 0;
    }

    static void post_completion(const request& r) {
        HWND window = instance().window_hwnd_for_workers();
        if (window != nullptr) {
            PostMessageW(window, storage::local_window::kCompletionMessage,
                         static_cast<WPARAM>(r.code), static_cast<LPARAM>(r.id));
        }
    }

    HWND window_hwnd_for_workers() const { return hwnd_; }

    // Called on the window's thread. A request that teardown already dropped is ignored.
    static void on_completion(WPARAM /*code*/, LPARAM id) {
        local_disk& store = instance();
        auto found = store.requests_.find(static_cast<std::uint64_t>(id));
        if (found == store.requests_.end()) {
            return;
        }
        std::unique_ptr<request> r = std::move(found->second);
        store.requests_.erase(found);
        if (r->worker) {
            WaitForSingleObject(r->worker.get(), INFINITE);
        }
        complete(*r);
    }

    // Calls the request's callback on the Lua thread it was anchored to.
    static void complete(request& r) {
        lua_State* L = r.thread;
        const int top = lua_gettop(L);
        if (!lua_checkstack(L, 8)) {
            return;
        }
        r.callback.push(L);
        int count = 1;
        if (r.is_write) {
            lua_pushnumber(L, r.code);
        } else {
            int code = r.code;
            if (code == error::none) {
                code = push_stored_value(L, r.data);
            }
            if (code == error::none) {
                lua_pushnumber(L, error::none);
            } else {
                lua_pushnil(L);
                lua_pushnumber(L, code);
            }
            count = 2;
        }
        ZULRT_LuaCall(L, count, 0,
                      r.is_write ? L"yop.local_disk.write::call" : L"yop.local_disk.read::call");
        lua_settop(L, top);
    }

    // Stops and joins the request's worker; its callback is dropped without touching Lua.
    static void stop(request& r) {
        if (r.stop) {
            SetEvent(r.stop.get());
        }
        if (r.worker) {
            WaitForSingleObject(r.worker.get(), INFINITE);
        }
        r.callback.abandon();
    }

    // The Lua state is closing: its requests end here.
    static int on_state_closed(lua_State* L) {
        auto* block = static_cast<lua_State**>(lua_touserdata(L, 1));
        if (block == nullptr) {
            return 0;
        }
        local_disk& store = instance();
        for (auto it = store.requests_.begin(); it != store.requests_.end();) {
            if (it->second->thread == *block) {
                stop(*it->second);
                it = store.requests_.erase(it);
            } else {
                ++it;
            }
        }
        return 0;
    }

  public:
    // A Lua thread of the state kept for completions (never resumed, so always callable),
    // with a guard whose collection at the state's close ends the state's requests.
    static lua_State* anchor_thread(lua_State* L) {
        static const char kAnchorKey[] = "yop.local_disk.anchor";
        static const char kThreadKey[] = "yop.local_disk.thread";
        lua_getfield(L, LUA_REGISTRYINDEX, kAnchorKey);
        if (auto* block = static_cast<lua_State**>(lua_touserdata(L, -1))) {
            lua_State* thread = *block;
            lua_pop(L, 1);
            return thread;
        }
        lua_pop(L, 1);
        lua_State* thread = lua_newthread(L);
        lua_setfield(L, LUA_REGISTRYINDEX, kThreadKey);
        auto* block = static_cast<lua_State**>(lua_newuserdata(L, sizeof(lua_State*)));
        *block = thread;
        lua_newtable(L);
        lua_pushcfunction(L, &local_disk::on_state_closed);
        lua_setfield(L, -2, "__gc");
        lua_setmetatable(L, -2);
        lua_setfield(L, LUA_REGISTRYINDEX, kAnchorKey);
        return thread;
    }

    void remember_window() { hwnd_ = window_ ? window_->hwnd() : nullptr; }

  private:
    std::unique_ptr<storage::local_window> window_;
    HWND hwnd_ = nullptr;  // read by workers; set before any worker starts
    std::map<std::uint64_t, std::unique_ptr<request>> requests_;
    std::uint64_t last_id_ = 0;
};

// The request's names, root and key from the Lua arguments; an argument error becomes its code.
void fill_request(lua_State* L, request& r, int key_index, int key_count) {
    if (lua_type(L, 1) != LUA_TSTRING || lua_type(L, 2) != LUA_TSTRING) {
        r.code = error::invalid_arg;
        return;
    }
    if (key_count >= key_index && !lua_isnil(L, key_index)) {
        if (lua_type(L, key_index) != LUA_TSTRING) {
            r.code = error::invalid_arg;
            return;
        }
        std::size_t size = 0;
        const char* key = lua_tolstring(L, key_index, &size);
        r.key.assign(key, size);
    }
    std::size_t size = 0;
    const char* folder_text = lua_tolstring(L, 1, &size);
    const std::string folder(folder_text, size);
    const char* file_text = lua_tolstring(L, 2, &size);
    const std::string file(file_text, size);
    if (!is_folder_name(folder) || !is_file_name(file)) {
        r.code = error::local_disk_invalid_name;
        return;
    }
    std::wstring folder_wide;
    std::wstring file_wide;
    zu::text::utf8_to_utf16(folder.data(), folder.size(), folder_wide);
    zu::text::utf8_to_utf16(file.data(), file.size(), file_wide);
    r.root = storage_root(L);
    r.folder = r.root + folder_wide;
    r.path = r.folder + L"\\" + file_wide;
}

// "write"(folder, file, table [, key [, callback]]): the code; 0 at once with a callback.
int write(lua_State* L) {
    const int count = lua_gettop(L);
    if (count < 3 || count > 5) {
        lua_pushnumber(L, error::arg_count);
        return 1;
    }
    if (count == 5 && lua_type(L, 5) != LUA_TFUNCTION) {
        lua_pushnumber(L, error::invalid_arg);
        return 1;
    }
    auto r = std::make_unique<request>();
    r->is_write = true;
    r->asynchronous = count == 5;
    fill_request(L, *r, 4, count);
    if (r->code == error::none && lua_type(L, 3) != LUA_TTABLE) {
        r->code = error::invalid_arg;
    }
    if (r->code == error::none) {
        r->code = bencoding::encode(L, 3, bencoding::dialect::typed, r->data);
    }
    if (!r->asynchronous) {
        lua_pushnumber(L, run_request(*r));
        return 1;
    }
    r->thread = local_disk::anchor_thread(L);
    r->callback.take(L, 5, r->thread);
    const int early = r->code;
    if (!local_disk::instance().start(std::move(r))) {
        lua_pushnumber(L, early != error::none ? early : error::local_disk_mutex);
        return 1;
    }
    lua_pushnumber(L, error::none);
    return 1;
}

// "read"(folder, file [, key [, callback]]): (table, 0) or (nil, code); (nil, 0) at once with a
// callback.
int read(lua_State* L) {
    const int count = lua_gettop(L);
    if (count < 2 || count > 4) {
        return push_error(L, error::arg_count);
    }
    if (count == 4 && lua_type(L, 4) != LUA_TFUNCTION) {
        return push_error(L, error::invalid_arg);
    }
    auto r = std::make_unique<request>();
    r->asynchronous = count == 4;
    fill_request(L, *r, 3, count);
    if (!r->asynchronous) {
        int code = run_request(*r);
        if (code == error::none) {
            code = push_stored_value(L, r->data);
        }
        if (code != error::none) {
            return push_error(L, code);
        }
        return push_success(L);
    }
    r->thread = local_disk::anchor_thread(L);
    r->callback.take(L, 4, r->thread);
    const int early = r->code;
    if (!local_disk::instance().start(std::move(r))) {
        return push_error(L, early != error::none ? early : error::local_disk_mutex);
    }
    lua_pushnil(L);
    return push_success(L);
}

// "delete"(folder [, file]): (0, files deleted) or (code, 0).
int remove(lua_State* L) {
    const int count = lua_gettop(L);
    auto fail = [L](int code) {
        lua_pushnumber(L, code);
        lua_pushnumber(L, 0);
        return 2;
    };
    if (count < 1 || count > 2) {
        return fail(error::arg_count);
    }
    if (lua_type(L, 1) != LUA_TSTRING || (count == 2 && lua_type(L, 2) != LUA_TSTRING)) {
        return fail(error::invalid_arg);
    }
    const std::string folder = lua_tostring(L, 1);
    const std::string file = count == 2 ? lua_tostring(L, 2) : std::string();
    if (!is_folder_name(folder) || (count == 2 && !is_file_name(file))) {
        return fail(error::local_disk_invalid_name);
    }
    std::wstring folder_wide;
    zu::text::utf8_to_utf16(folder.data(), folder.size(), folder_wide);
    const std::wstring root = storage_root(L);
    const std::wstring directory = root + folder_wide;
    // Nothing is deleted through a store folder that is a link, or in a root that is one.
    if (passes_link(root, directory)) {
        return fail(error::local_disk_delete_file);
    }
    lua_Number deleted = 0;
    if (count == 2) {
        std::wstring file_wide;
        zu::text::utf8_to_utf16(file.data(), file.size(), file_wide);
        const std::wstring path = directory + L"\\" + file_wide;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            // Only a plain file goes: a link, a folder or a device at the name stays.
            if (!is_plain_file(attributes)) {
                return fail(error::local_disk_delete_file);
            }
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(path.c_str())) {
                return fail(error::local_disk_delete_file);
            }
            deleted = 1;
        }
    } else {
        WIN32_FIND_DATAW found{};
        const platform::unique_find find(FindFirstFileW((directory + L"\\*").c_str(), &found));
        if (find) {
            do {
                // Plain files only: links, sub-folders and devices stay.
                if (!is_plain_file(found.dwFileAttributes)) {
                    continue;
                }
                const std::wstring path = directory + L"\\" + found.cFileName;
                SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (DeleteFileW(path.c_str())) {
                    deleted += 1;
                }
            } while (FindNextFileW(find.get(), &found));
        }
        // Removed only when empty: a folder holding a sub-folder stays.
        RemoveDirectoryW(directory.c_str());
    }
    lua_pushnumber(L, error::none);
    lua_pushnumber(L, deleted);
    return 2;
}

struct local_disk_tag {};

const ZULRT_METHOD kLocalDiskMethods[] = {
    {"delete", remove, nullptr},
    {"read", read, nullptr},
    {"write", write, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

long register_local_disk(ZULRT_ENV env) {
    if (env == nullptr) {
        return 3;
    }
    local_disk& store = local_disk::instance();
    store.create_window();
    store.remember_window();
    return register_module(env, module_instance<local_disk_tag>, "yop.storage.local_disk",
                           kLocalDiskMethods);
}

}  // namespace yop
