#include "host/app/lua_zu_data.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "host/app/kelvane.h"
#include "luabridge/lua_registration.h"
#include "platform/com_ptr.h"
#include "platform/win32.h"
#include "utility/filesystem.h"
#include "utility/text.h"
#include "zudata.h"

namespace {

const char kClassName[] = "Velmora.Software.ZUData.Class";

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<FILE, FileCloser>;

// The path argument (UTF-8) as a Windows path; false for a path holding a NUL, which the file
// functions would cut to another name. The program's "ANSI" code page is UTF-8, so the wide
// form opens the same file.
bool PathArgument(lua_State* L, std::wstring& path) {
    std::size_t length = 0;
    const char* text = luaL_checklstring(L, 2, &length);
    path.clear();
    if (std::memchr(text, 0, length) != nullptr) {
        return false;
    }
    zu::text::utf8_to_utf16(text, length, path);
    return path.find(L'\0') == std::wstring::npos;
}

// A new XML object of the data component, set up for reading or writing; null when the
// component is not loaded or does not make one.
platform::com_ptr<IZUDataXml> CreateXmlObject() {
    platform::com_ptr<IZUDataXml> xml;
    const HMODULE module = StatisticsModuleHandle();
    if (module == nullptr) {
        return xml;
    }
    const auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr) {
        return xml;
    }
    platform::com_ptr<IClassFactory> factory;
    if (FAILED(getClassObject(CLSID_ZUDataXml, IID_IClassFactory, factory.put_void())) ||
        !factory) {
        return xml;
    }
    if (FAILED(factory->CreateInstance(nullptr, IID_IZUDataXml, xml.put_void()))) {
        xml.reset();
        return xml;
    }
    xml->SetEncoding(kZUDataEncodingUtf8);
    xml->SetOutputOptions(8192, TRUE);
    return xml;
}

// A failed call of the component reports through the thread's last-error value; one that
// says nothing still counts as a failure.
long LastErrorCode() {
    const DWORD code = GetLastError();
    return code != 0 ? static_cast<long>(code) : static_cast<long>(E_FAIL);
}

// Reads the whole file into the object: 0, or the code of what failed.
long LoadFile(FILE* file, IZUDataXml* xml) {
    if (file == nullptr) {
        return CLuaZUData::kCannotRead;
    }
    if (std::fseek(file, 0, SEEK_END) != 0) {
        return CLuaZUData::kCannotRead;
    }
    const long size = std::ftell(file);
    if (size <= 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        return CLuaZUData::kCannotRead;
    }
    // A document is small: a larger file is refused rather than read on this thread.
    if (static_cast<std::uint64_t>(size) > zu::filesystem::file_utility::kMaxWholeFileBytes) {
        return CLuaZUData::kNoMemory;
    }
    std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[static_cast<std::size_t>(size)]);
    if (!buffer) {
        return CLuaZUData::kNoMemory;
    }
    if (std::fread(buffer.get(), 1, static_cast<std::size_t>(size), file) !=
        static_cast<std::size_t>(size)) {
        return CLuaZUData::kShortRead;
    }
    if (xml == nullptr) {
        return CLuaZUData::kNoObject;
    }
    if (FAILED(xml->LoadBytes(buffer.get(), static_cast<ULONG>(size)))) {
        return LastErrorCode();
    }
    return 0;
}

int GetTableFromXML(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    std::wstring path;
    if (!PathArgument(L, path)) {
        return 0;
    }
    const unique_file file(_wfopen(path.c_str(), L"rb"));
    const platform::com_ptr<IZUDataXml> xml = CreateXmlObject();
    long code = LoadFile(file.get(), xml.get());
    if (code != 0) {
        return 0;
    }
    const int top = lua_gettop(L);
    if (!xml) {
        code = CLuaZUData::kNoObject;
    } else {
        SetLastError(ERROR_SUCCESS);
        xml->PushTable(L);
        code = static_cast<long>(GetLastError());
    }
    if (code != 0 || lua_gettop(L) != top + 1) {
        lua_settop(L, top);
        return 0;
    }
    return 1;
}

int SaveTableToXML(lua_State* L) {
    if (LuaTestSelf(L, kClassName) == nullptr) {
        return 0;
    }
    std::wstring path;
    if (!PathArgument(L, path)) {
        return 0;
    }
    const platform::com_ptr<IZUDataXml> xml = CreateXmlObject();
    if (!xml || FAILED(xml->BuildFromTable(L, 3))) {
        return 0;
    }
    SAFEARRAY* bytes = nullptr;
    if (FAILED(xml->GetBytes(&bytes)) || bytes == nullptr) {
        return 0;
    }
    const std::unique_ptr<SAFEARRAY, HRESULT (*)(SAFEARRAY*)> owned(bytes, SafeArrayDestroy);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(bytes, &data))) {
        return 0;
    }
    // The file is written only once there is a document to write, so a table that cannot be
    // saved leaves an earlier file as it was; the new one replaces it whole, never written
    // through a link that stands at the name.
    const std::size_t size = bytes->rgsabound[0].cElements;
    zu::filesystem::file_utility::replace_file(path.c_str(),
                                               std::string(static_cast<const char*>(data), size));
    SafeArrayUnaccessData(bytes);
    return 0;
}

const LuaMethodEntry kMethods[] = {
    {"GetTableFromXML", GetTableFromXML, nullptr},
    {"SaveTableToXML", SaveTableToXML, nullptr},
    {nullptr, nullptr, nullptr},
};

// The object keeps no state: its Lua object needs only a non-null pointer.
struct CZUDataObject {};

}  // namespace

void CLuaZUData::Register(ZULRT_ENV env) {
    RegisterLuaGlobalObject(env, {LuaGlobalInstance<CZUDataObject>, nullptr,
                                  "Velmora.Software.ZUData", kClassName, kMethods, nullptr});
}
