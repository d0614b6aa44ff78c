/*
 * CBufferParse splits a byte buffer at tabs and line feeds into records of wide-string fields. It
 * prices the whole result against a budget before building anything, so an oversized buffer yields
 * no records at all. The Lua method GetTableFromFile clears the parser, reads a file through the
 * virtual file system, parses it, and converts the records into a Lua array of arrays. Columns the
 * caller marks "int" become numbers; the rest become UTF-8 strings. Register publishes that one
 * method on a global object.
 */
#include "product/buffer_parse.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "luabridge/lua_registration.h"
#include "platform/win32.h"
#include "utility/filesystem.h"
#include "utility/text.h"
#include "zufs.h"

namespace {

// The same name checks the Lua self argument and registers the class, so the two uses must stay
// equal.
const char kClassName[] = "Velmora.Software.BufferParse.Class";

bool IsAscii(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

// UTF-8 to wide; plain ASCII (most fields) is widened byte by byte, which is what the
// transcoder gives for it.
void FieldToWide(const char* text, std::size_t length, std::wstring& out) {
    if (IsAscii(text, length)) {
        out.assign(text, text + length);
    } else {
        zu::text::utf8_to_utf16(text, length, out);
    }
}

// Converts a wide field back to UTF-8 for Lua, copying byte by byte when every character is below
// 0x80; one scratch string serves every field of a call.
void PushWide(lua_State* L, const std::wstring& text, std::string& scratch) {
    bool ascii = true;
    for (wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        scratch.assign(text.begin(), text.end());
    } else {
        zu::text::utf16_to_utf8(text.c_str(), text.size(), scratch);
    }
    lua_pushlstring(L, scratch.data(), scratch.size());
}

// The whole file through the virtual file system; false when it cannot be opened or read into
// memory.
bool ReadWholeFile(const std::wstring& path, std::unique_ptr<char[]>& data, std::size_t& length) {
    // A file on the disk is measured before the virtual file system reads it whole.
    const std::uint64_t diskSize = zu::filesystem::file_utility::get_filesize(path.c_str());
    // When the disk size cannot be measured, only the size the virtual file system reports below
    // is checked.
    if (diskSize != zu::filesystem::file_utility::kFailedSize &&
        diskSize > zu::filesystem::file_utility::kMaxWholeFileBytes) {
        return false;
    }
    ZUFS_HANDLE file = nullptr;
    if (ZUFS_OpenFile(path.c_str(), "r", &file, 0) != 0 || file == nullptr) {
        return false;
    }
    const std::int64_t size = ZUFS_GetFileSize(file);
    // A data file is small: a larger one is refused rather than read on this thread.
    bool ok = size >= 0 &&
              static_cast<std::uint64_t>(size) <= zu::filesystem::file_utility::kMaxWholeFileBytes;
    // An empty file keeps ok true without allocating, so the caller's length of 0 stays and Parse
    // is never reached.
    if (ok && size > 0) {
        // With nothrow, a failed allocation leaves data null, the read is skipped as -1, and the
        // result is false.
        data.reset(new (std::nothrow) char[static_cast<std::size_t>(size)]);
        const std::int64_t read = data ? ZUFS_ReadFile(file, data.get(), size) : -1;
        ok = read >= 0;
        // The length is what was actually read, which may be less than the reported size.
        length = ok ? static_cast<std::size_t>(read) : 0;
    }
    ZUFS_CloseFile(file);
    return ok;
}

int GetTableFromFile(lua_State* L) {
    CBufferParse* parser = LuaTestSelf<CBufferParse>(L, kClassName);
    // Without a parser self or a string path the call returns no values to Lua.
    if (parser == nullptr || lua_type(L, 2) != LUA_TSTRING) {
        return 0;
    }
    std::size_t pathLength = 0;
    const char* pathText = lua_tolstring(L, 2, &pathLength);
    std::wstring path;
    zu::text::utf8_to_utf16(pathText, pathLength, path);

    std::vector<bool> isNumber;
    // Optional third argument: one type name per column, such as {"int", "text"}, so a record
    // "12", "abc" becomes {12, "abc"}.
    if (lua_istable(L, 3)) {
        const std::size_t count = lua_objlen(L, 3);
        for (std::size_t i = 1; i <= count; ++i) {
            lua_rawgeti(L, 3, static_cast<int>(i));
            const char* type = lua_tolstring(L, -1, nullptr);
            // Any entry other than the exact string "int", including a missing one, marks a text
            // column.
            isNumber.push_back(type != nullptr && std::string(type) == "int");
            lua_pop(L, 1);
        }
    }

    // Parse appends to what is held, so earlier records are dropped first.
    parser->Clear();
    std::unique_ptr<char[]> data;
    std::size_t length = 0;
    // A file that cannot be opened gives an empty table.
    if (ReadWholeFile(path, data, length)) {
        parser->Parse(data.get(), length);
    }
    // The records hold their own wide copies, so the file bytes are freed before the Lua tables
    // are built.
    data.reset();

    const std::vector<CBufferParse::Record>& records = parser->Records();
    lua_createtable(L, static_cast<int>(records.size()), 0);
    std::string scratch;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const CBufferParse::Record& record = records[i];
        lua_createtable(L, static_cast<int>(record.size()), 0);
        for (std::size_t j = 0; j < record.size(); ++j) {
            // Columns beyond the type list are always text; _wtof turns text that is not a number
            // into 0.
            if (j < isNumber.size() && isNumber[j]) {
                lua_pushnumber(L, _wtof(record[j].c_str()));
            } else {
                PushWide(L, record[j], scratch);
            }
            // Lua arrays start at 1, hence j + 1 and i + 1; lua_rawseti pops the value just
            // pushed.
            lua_rawseti(L, -2, static_cast<int>(j + 1));
        }
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

const LuaMethodEntry kMethods[] = {
    {"GetTableFromFile", GetTableFromFile, nullptr},
    {nullptr, nullptr, nullptr},
};

}  // namespace

// Two passes over the same separators: the first only charges costs, the second builds the fields,
// so records are appended only when the whole buffer fits the budget.
int CBufferParse::Parse(const char* buffer, std::size_t length) {
    if (buffer == nullptr || length == 0) {
        return 0;
    }
    // What the records will cost is counted before any is made: over the budget, none is.
    std::size_t budget = kBudgetBase + kBudgetPerByte * length;
    std::size_t fieldStart = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = buffer[i];
        if (c != '\t' && c != '\n') {
            continue;
        }
        // The clamp matches what the second pass keeps. For "ab\tc\n" the tab costs 64 + 2 *
        // sizeof(wchar_t) and the line feed 64 + sizeof(wchar_t) + 120.
        const std::size_t fieldLength = std::min(i - fieldStart, kMaxFieldBytes);
        const std::size_t cost =
            kFieldCost + fieldLength * sizeof(wchar_t) + (c == '\n' ? kRecordCost : 0);
        if (cost > budget) {
            return 0;
        }
        budget -= cost;
        fieldStart = i + 1;
    }
    Record record;
    std::wstring field;
    const char* start = buffer;
    const char* const end = buffer + length;
    // A field ends at each tab or line feed, so an empty line gives a record with one empty field.
    for (const char* p = buffer; p < end; ++p) {
        const char c = *p;
        if (c != '\t' && c != '\n') {
            continue;
        }
        std::size_t fieldLength = static_cast<std::size_t>(p - start);
        if (fieldLength > kMaxFieldBytes) {
            fieldLength = kMaxFieldBytes;
        }
        FieldToWide(start, fieldLength, field);
        record.push_back(std::move(field));
        field.clear();
        start = p + 1;
        if (c == '\n') {
            // Only a line feed completes a record; fields after the last one stay in the local
            // record and are discarded.
            records_.push_back(std::move(record));
            record.clear();
        }
    }
    return 1;
}

int CBufferParse::Clear() {
    records_.clear();
    return 1;
}

// The record is copied, so the caller's copy stays valid after Clear or a later Parse.
int CBufferParse::GetSection(std::size_t index, Record& record) const {
    if (index >= records_.size()) {
        return 0;
    }
    record = records_[index];
    return 1;
}

void CBufferParse::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(
        env, {LuaGlobalInstance<CBufferParse>, nullptr, "Velmora.Software.BufferParse.Obj",
              kClassName, kMethods, nullptr});
}
