// Toskary.exe: started by the product's installer after installing, with "-installname:" and
// the installer's path. Reports the install and the installer's file name to the statistics
// component, then ends with 0 whatever happened. Runs on its main thread only.
#include <string>

#include "platform/win32.h"
#include "product/app_paths.h"
#include "product/stat_client.h"

namespace {

constexpr wchar_t kInstallNameSwitch[] = L"-installname:";

// The installer's file name from the first argument; false when the switch is missing.
bool InstallerFileName(const wchar_t* argument, std::wstring& name) {
    const wchar_t* found = std::wcsstr(argument, kInstallNameSwitch);
    if (found == nullptr) {
        return false;
    }
    name = PathFindFileNameW(found + (sizeof(kInstallNameSwitch) / sizeof(wchar_t) - 1));
    return true;
}

std::string ToAnsi(const std::wstring& text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0 && WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()),
                                        out.data(), size, nullptr, nullptr) != size) {
        out.clear();
    }
    return out;
}

// The main program beside this one.
std::wstring MainProgramPath() {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    PathRemoveFileSpecW(module);
    return std::wstring(module) + L"\\Kelvane.exe";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring installerName;
    if (argc < 2 || !InstallerFileName(argv[1], installerName)) {
        return 0;
    }
    CAppPaths* paths = CAppPaths::GetInstance();
    CStatClient* stat = CStatClient::GetInstance();
    paths->Init();

    CStatInitParams params;
    params.programPath = MainProgramPath();
    if (stat->Init(params) && stat->IsReady()) {
        stat->InvokeKind2("kelvane\\install", 1);
        if (!installerName.empty()) {
            stat->Invoke("client\\installbag", ToAnsi(installerName));
        }
    }
    stat->Uninit();
    return 0;
}
