// Chunks: Lua source text compiled into the runtime's state.
#include <cstring>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "runtime_state.h"
#include "zufs.h"
#include "zulrt.h"

// A chunk comes from one of the two create calls and is freed by ZULRT_ReleaseChunk; its name
// serves both as the Lua chunk name and as the context of every report.
struct ZULRT_CHUNK_ {
    std::wstring name;  // context name of errors
    std::string text;
    std::string entry;  // module chunks: the function the module defines
    // True only when entry is non-empty; ZULRT_PrepareChunk then runs the body to fetch the entry
    // function instead of pushing the body itself.
    bool module = false;
};

namespace {

// The largest chunk file read: a larger one is refused rather than held in memory.
constexpr std::int64_t kMaxChunkBytes = std::int64_t{32} << 20;

// Succeeds only when the number of bytes read equals the reported size; a nonzero result from
// ZUFS_OpenFile counts as failure.
bool ReadWholeFile(const wchar_t* path, std::string& text) {
    ZUFS_HANDLE file = nullptr;
    if (ZUFS_OpenFile(path, "r", &file, 0) != 0) {
        return false;
    }
    const std::int64_t size = ZUFS_GetFileSize(file);
    // The limit is 32 << 20 = 33,554,432 bytes; the file is closed before refusing.
    if (size > kMaxChunkBytes) {
        ZUFS_CloseFile(file);
        return false;
    }
    // The string is sized before the read so the bytes land in it directly.
    text.assign(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    const std::int64_t read = ZUFS_ReadFile(file, text.data(), size);
    ZUFS_CloseFile(file);
    return read == size;
}

// Compiles the chunk's text and pushes its body; reports a syntax error.
bool LoadBody(lua_State* L, const ZULRT_CHUNK_& chunk) {
    // The '@' prefix makes Lua treat the name as a file name, so messages read like name:line:
    // message.
    const std::string chunkName = "@" + platform::WideToUtf8(chunk.name);
    if (luaL_loadbuffer(L, chunk.text.data(), chunk.text.size(), chunkName.c_str()) != 0) {
        // The message luaL_loadbuffer left on top is reported and popped, so a failed load leaves
        // the stack unchanged.
        zulrt::Report(L, chunk.name.c_str(), lua_tostring(L, -1));
        lua_pop(L, 1);
        return false;
    }
    return true;
}

}  // namespace

// Null text fails with *chunk already null. A negative length takes the text up to its terminating
// zero ("abc" with -1 keeps 3 bytes); a non-negative length copies exactly that many bytes, zeros
// included.
ZULRT_API long ZULRT_CreateChunk(const wchar_t* name, const char* text, long length,
                                 ZULRT_CHUNK* chunk) {
    if (chunk == nullptr) {
        return 1;
    }
    *chunk = nullptr;
    if (text == nullptr) {
        return 1;
    }
    auto* made = new ZULRT_CHUNK_;
    made->name = name ? name : L"(chunk)";
    made->text.assign(text, length < 0 ? std::strlen(text) : static_cast<std::size_t>(length));
    *chunk = made;
    return 0;
}

ZULRT_API long ZULRT_CreateChunkFromModule(const wchar_t* module, const wchar_t* path,
                                           const char* entry, ZULRT_CHUNK* chunk) {
    if (chunk == nullptr) {
        return 1;
    }
    *chunk = nullptr;
    std::string text;
    if (path == nullptr || !ReadWholeFile(path, text)) {
        std::wstring message = L"cannot read the Lua file of module ";
        message += module ? module : L"(null)";
        // Reported with no Lua state and under the path as context; Report substitutes a
        // placeholder when the path is null.
        zulrt::Report(nullptr, path, platform::WideToUtf8(message).c_str());
        return 1;
    }
    auto* made = new ZULRT_CHUNK_;
    made->name = path;
    made->text = std::move(text);
    made->entry = entry ? entry : "";
    // A null or empty entry gives an ordinary text chunk whose body is run as a whole.
    made->module = !made->entry.empty();
    *chunk = made;
    return 0;
}

// On success the stack grows by exactly one function; each failure path leaves it as it was.
ZULRT_API long ZULRT_PrepareChunk(ZULRT_RUNTIME runtime, ZULRT_CHUNK chunk) {
    lua_State* L = zulrt::StateOf(runtime);
    if (L == nullptr || chunk == nullptr || !LoadBody(L, *chunk)) {
        return 1;
    }
    if (!chunk->module) {
        return 0;
    }
    // A module defines its entry function as a global, or returns a table that holds it.
    if (ZULRT_LuaCall(L, 0, 1, chunk->name.c_str()) != 0) {
        return 1;
    }
    if (lua_istable(L, -1)) {
        lua_getfield(L, -1, chunk->entry.c_str());
    } else {
        lua_getfield(L, LUA_GLOBALSINDEX, chunk->entry.c_str());
    }
    // Removes the body's result, leaving only the looked-up value.
    lua_remove(L, -2);
    if (!lua_isfunction(L, -1)) {
        lua_pop(L, 1);
        const std::string message = "the module defines no function " + chunk->entry;
        zulrt::Report(L, chunk->name.c_str(), message.c_str());
        return 1;
    }
    return 0;
}

ZULRT_API long ZULRT_RunChunk(ZULRT_RUNTIME runtime, ZULRT_CHUNK chunk) {
    if (ZULRT_PrepareChunk(runtime, chunk) != 0) {
        return 1;
    }
    // The prepared function runs with no arguments and its results are discarded.
    return ZULRT_LuaCall(zulrt::StateOf(runtime), 0, 0, chunk->name.c_str());
}

ZULRT_API long ZULRT_ReleaseChunk(ZULRT_CHUNK chunk) {
    // Deleting null is a no-op, so releasing a failed creation's null chunk is allowed.
    delete chunk;
    return 0;
}
