/*
 * Entry point and start-up of the main program. wWinMain reads its switches case-insensitively:
 * the database-build start type builds the catalogue and returns without taking the
 * single-instance mutex. Otherwise the named mutex decides whether this start hands its command
 * line to a running instance or runs as the first one. The first instance runs RunKelvane, which
 * fills the folders, then starts the configuration, services, crash reporter, notify icon,
 * networking, graphics and virtual file system. It then registers the Lua objects, which mounts
 * the layout archive and runs the helper files, loads the package and pumps the message loop until
 * the program quits.
 */
#include "host/app/kelvane.h"

#include <cstdio>
#include <string>
#include <vector>

#include "download/lua/tessary_exports.h"
#include "host/app/app_window.h"
#include "host/app/live_update.h"
#include "host/app/lua_app.h"
#include "host/app/lua_soft_config.h"
#include "host/app/lua_stat_report.h"
#include "host/app/lua_zu_data.h"
#include "host/app/notify_icon.h"
#include "host/app/soft_config.h"
#include "host/shell/lua_os_shell.h"
#include "localsoft/local_soft_service.h"
#include "localsoft/lua_local_soft.h"
#include "localsoft/lua_zu_bug_fix_mgr.h"
#include "luabridge/lua_dispatch_object.h"
#include "platform/unique_handle.h"
#include "plovian.h"
#include "product/app_paths.h"
#include "product/buffer_parse.h"
#include "product/command_line.h"
#include "product/message_loop.h"
#include "product/stat_client.h"
#include "softmgr/config_file_downloader.h"
#include "softmgr/lua_data_classes.h"
#include "softmgr/lua_zu_software_mgr.h"
#include "softmgr/software_category_config.h"
#include "softmgr/software_mgr.h"
#include "softmgr/software_update_db_downloader.h"
#include "storage/catalogue_database.h"
#include "storage/import/catalogue_builder.h"
#include "utility/lua/yop_lua.h"
#include "utility/lua/zu_lua.h"
#include "utility/text.h"
#include "zubugreport.h"
#include "zufs.h"
#include "zugraphic.h"
#include "zuue.h"

namespace {

// The Lua error handler: errors were already reported by the runtime, so it adds nothing.
int LuaErrorHandler(lua_State*, const wchar_t*, const char*) {
    return 0;
}

// The configuration files are tab-separated records.
void ParseConfigFile(const char* data, std::size_t size,
                     std::vector<std::vector<std::wstring>>& groups) {
    // The parsed records replace whatever groups held before.
    CBufferParse parser;
    parser.Parse(data, size);
    groups = parser.Records();
}

void SetUpCrashReporter(const CAppPaths& paths) {
    // Needs CAppPaths::Init to have run: reports go to a BugReport subfolder of the temporary
    // folder, and the version string comes from the Lua application class.
    const std::wstring reportRoot = std::wstring(paths.GetTempDir()) + L"BugReport\\";
    _ZU_SetBugReportRootDir(reportRoot.c_str());
    _ZU_EnableZUDoctor(0, L"", L"", 0);
    wchar_t programPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, programPath, MAX_PATH);
    _ZU_InitBugHandler(L"VelmoraKelvane", programPath, L"", L"software",
                       CLuaSoftwareApp::GetVersion().c_str());
    _ZU_SetReportShowMode(0);
    _ZU_SetAlwaysSendReport(0);
}

// The start switches that RunKelvane acts on (exact, case-sensitive names and values).
void HandleStartSwitches(const wchar_t* commandLine) {
    for (const std::wstring& argument : SplitCommandLine(commandLine)) {
        // Split at the first colon only, so "-starttype:autorun" gives name "-starttype" and value
        // "autorun", and a value may itself contain colons; arguments without a colon are ignored.
        const std::size_t colon = argument.find(L':');
        if (colon == std::wstring::npos) {
            continue;
        }
        const std::wstring name = argument.substr(0, colon);
        const std::wstring value = argument.substr(colon + 1);
        if (name == L"-show" && value == L"hide") {
            CNotifyIcon::GetInstance()->SetMainFrameVisible(false);
        } else if (name == L"-starttype" && value == L"installrun") {
            CStatClient::GetInstance()->InvokeKind2("client\\install", 1);
        } else if (name == L"-starttype" && value == L"autorun") {
            CStatClient::GetInstance()->InvokeKind2("client\\startup", 1);
        }
        // Other start types are read by the Lua code.
    }
}

void MountLayoutArchive(const std::wstring& uarDir) {
    const wchar_t* package = L"Kelvane";
    wchar_t folder[MAX_PATH * 2] = {};
    wchar_t archive[MAX_PATH * 2] = {};
    // With a Uar folder "C:\P\Uar\" this gives the folder "C:\P\Uar\<package>\layout\" and the
    // archive "C:\P\Uar\<package>\layout.uar"; the buffers are twice MAX_PATH wide to hold the
    // joined parts.
    wsprintfW(folder, L"%s%s\\layout\\", uarDir.c_str(), package);
    wsprintfW(archive, L"%s%s\\layout.uar", uarDir.c_str(), package);
    // The folder is mounted only when the archive file exists on disk.
    if (_waccess(archive, 0) == 0) {
        wchar_t address[MAX_PATH * 2 + 32] = {};
        wsprintfW(address, L"uar@file://%s%s\\layout.uar$", uarDir.c_str(), package);
        ZUFS_MountDir(folder, address, 0, 0);
    }
}

}  // namespace

int RunLuaFile(ZULRT_RUNTIME runtime, const wchar_t* objectName, const wchar_t* relativePath,
               const char* entryName) {
    lua_State* L = ZULRT_GetLuaState(runtime);
    if (L == nullptr) {
        return 1;
    }
    // The path is relative to the Uar folder, so CAppPaths::Init must already have run.
    const std::wstring path = std::wstring(CAppPaths::GetInstance()->GetUarDir()) + relativePath;
    ZULRT_CHUNK chunk = nullptr;
    ZULRT_CreateChunkFromModule(objectName, path.c_str(), entryName, &chunk);
    // A null chunk ends here with 1, before anything is prepared.
    if (chunk == nullptr) {
        return 1;
    }
    // The call runs the prepared chunk with no arguments and no results, named by its path; the
    // chunk is released whether or not it ran.
    long result = ZULRT_PrepareChunk(runtime, chunk);
    if (result == 0) {
        result = ZULRT_LuaCall(L, 0, 0, path.c_str());
    }
    ZULRT_ReleaseChunk(chunk);
    return result == 0 ? 0 : 1;
}

namespace {

// Whether the file can be read through the file system the chunk loader uses (a mounted
// archive included).
bool HelperFileExists(const std::wstring& path) {
    ZUFS_HANDLE file = nullptr;
    // Opened read-only in binary mode only to test that it exists; any open failure counts as
    // absent.
    if (ZUFS_OpenFile(path.c_str(), "rb", &file, 0) != 0) {
        return false;
    }
    ZUFS_CloseFile(file);
    return true;
}

}  // namespace

void RegisterKelvaneLuaObjects() {
    const std::wstring uarDir = CAppPaths::GetInstance()->GetUarDir();
    // Mounted before the helpers run, so helper files inside the layout archive are found through
    // the file system.
    MountLayoutArchive(uarDir);

    // The registrars of this build, in start-up order; the others come with their areas.
    ZULRT_ENV env = ZULRT_GetEnv(nullptr);
    CLuaSoftConfig::Register(env);
    CBufferParse::Register(env);
    CLuaSoftwareOSShell::Register(
        env, [] { return std::wstring(CAppPaths::GetInstance()->GetProfilesDir()); });
    CAppPaths::Register(env);
    CLuaLocalSoft::Register(env);
    RegisterZuLuaObjects(env);
    CNotifyIcon::Register(env);
    CLuaDispatchObject::RegisterFactory(env);
    CLuaDispatchObject::RegisterClass(env);
    CLuaZUData::Register(env);
    CLuaSoftwareApp::Register(env);
    CSoftwareCategoryConfig::Register(env);
    CLuaZuSoftwareMgr::Register(env);
    CLuaZuBugFixMgr::Register(env);
    CLuaStatReport::Register(env);
    CLuaMustInstallCategoryData::Register(env);
    CLuaMustInstallSoftwareData::Register(env);
    CLuaSoftallCategoryData::Register(env);
    CLuaEachCategorySoftwareNumData::Register(env);
    CLuaCategorySoftwareData::Register(env);
    CLuaSoftwareInfo::Register(env);
    CLuaInstalledSoftwareData::Register(env);
    CLuaSearchSuggestData::Register(env);
    CLuaBugFixData::Register(env);
    CSoftwareUpdateDBDownloader::Register(env);
    RegisterAllProtocoAsynManager(env);
    ZU_DKLH_RegisterToEnv(env);

    // Without a runtime the classes stay registered, but no helper file runs.
    ZULRT_RUNTIME runtime = ZULRT_GetRuntime(env, nullptr);
    if (runtime == nullptr) {
        OutputDebugStringW(L"RegisterKelvaneLuaObjects: no Lua runtime, helper files not run");
    } else {
        RegisterYopLuaObjects(env, runtime);
    }
    static const struct {
        const wchar_t* object;
        const wchar_t* file;
    } kHelpers[] = {
        {L"velmora.LuaHostWndHelper", L"Kelvane\\layout\\luacode\\HostWndHelper.lua"},
        {L"velmora.UIControlProvider", L"Kelvane\\layout\\luacode\\UIControlProvider.lua"},
        {L"velmora.LocalKelvane", L"Kelvane\\layout\\luacode\\LocalSoftHelp.lua"},
        {L"velmora.DownloadKenrelHelper", L"Kelvane\\layout\\luacode\\DownloadKenralHelper.lua"},
        {L"velmora.LuaNotifyHelper", L"Kelvane\\layout\\luacode\\Notify.lua"},
        {L"velmora.MenuHelper", L"Kelvane\\layout\\luacode\\MenuHelper.lua"},
        {L"velmora.BugFixHelper", L"Kelvane\\layout\\luacode\\BugFixHelper.lua"},
    };
    for (const auto& helper : kHelpers) {
        // A missing helper file is skipped; one that is there and fails is traced.
        if (runtime == nullptr || !HelperFileExists(uarDir + helper.file)) {
            continue;
        }
        // Each helper's entry function is named RegisterObject; a failure is traced and the
        // remaining helpers still run.
        if (RunLuaFile(runtime, helper.object, helper.file, "RegisterObject") != 0) {
            OutputDebugStringW(
                (std::wstring(L"RegisterKelvaneLuaObjects: helper ") + helper.file + L" failed")
                    .c_str());
        }
    }
    if (runtime != nullptr) {
        // The runtime is released before the environment it was taken from.
        ZULRT_ReleaseRunTime(runtime);
    }
    ZULRT_ReleaseEnv(env);
}

int RunKelvane(LPWSTR commandLine, int /*showCommand*/) {
    // The singletons are created first; their folders are filled only at the Init calls below.
    CLocalSoftService* localSoft = CLocalSoftService::GetInstance();
    CAppPaths* paths = CAppPaths::GetInstance();
    CSoftConfig* config = CSoftConfig::GetInstance();
    CStatClient::GetInstance();

    CMessageLoop loop;
    CMessageLoop::AddMessageLoop(&loop);

    // Order matters: the configuration and services that follow take folders from paths, which
    // only Init fills.
    paths->Init();
    config->Init();
    localSoft->Init(paths->GetProfilesDir());
    CSoftwareMgr::SetFolders(paths->GetDataDir(), paths->GetProfilesDir());
    CLiveUpdate::GetInstance()->Init();
    CConfigFileDownloader::SetFolders(
        {paths->GetDataDir(), paths->GetProfilesDir(), paths->GetTempDir()});
    CSoftwareCategoryConfig::SetParser(&ParseConfigFile);

    SetUpCrashReporter(*paths);
    InitProtocolAsynManager();
    LoadStatisticsModule((std::wstring(paths->GetExeDir()) + L"zu_data.dll").c_str());

    CNotifyIcon::GetInstance()->Init(128, L"VelmoraKelvane", L"");
    // A present but empty command line counts as an automatic start; a null one counts as nothing
    // and skips the switches.
    if (commandLine != nullptr) {
        if (commandLine[0] == L'\0') {
            CStatClient::GetInstance()->InvokeKind2("client\\auto", 1);
        }
        HandleStartSwitches(commandLine);
    }

    WSADATA wsa = {};
    // Asks for Winsock 2.2; the result is not checked.
    WSAStartup(0x0202, &wsa);

    ZU_GRAPHIC_PARAM graphics = {};
    ZU_PrepareGraphicParam(&graphics);
    graphics.renderer = 0;
    ZU_InitGraphicLib(&graphics);
    ZU_SetFreeTypeEnabled(1);
    // The file system is initialised before the Lua registration, which mounts the layout archive
    // through it.
    ZUFS_Init();
    ZUUE_InitLoader(0);

    RegisterKelvaneLuaObjects();

    CAppWindow* window = CAppWindow::GetInstance();
    // The window singleton is made here; its command-line map starts with this process's own line,
    // which a later hand-over replaces.
    window->GetSharedMemory().Create();
    window->ParseCommandLine(commandLine);

    ZULRT_ErrorHandle(&LuaErrorHandler);

    // The package is looked up in the Uar folder added just before.
    ZUUE_AddUARSearchPath(paths->GetUarDir());
    ZUUE_LoadUAR(L"Kelvane");

    CLiveUpdate::GetInstance()->DailyCheck();

    // Blocks until the loop ends; its result becomes the process exit code.
    const int exitCode = loop.Run();
    CMessageLoop::RemoveMessageLoop();
    CLiveUpdate::GetInstance()->Uninit();
    localSoft->Stop();
    // A package may quit with the download manager still open: its workers end here, before
    // the process tears down the libraries they use. No handler of that close opens another.
    ZU_DKLH_CloseTessary();
    CNotifyIcon::GetInstance()->Close();
    return exitCode;
}

namespace {

// The database-build start mode: builds Software.dat in the data folder from a zip of text
// exports and prints what the catalogue holds (or why the build failed) on the console.
int BuildCatalogue(const std::wstring& zipPath, const std::wstring& version) {
    // Either switch missing ends the mode at once with 0 and no output; a non-numeric version
    // reads as 0 through _wtoi.
    if (zipPath.empty() || version.empty()) {
        return 0;
    }
    CAppPaths* paths = CAppPaths::GetInstance();
    paths->Init();
    std::wstring message;
    const int result = storage::RunCatalogueBuild(
        paths->GetDataDir(), storage::ReadCatalogueKey(paths->GetProfilesDir()), zipPath,
        _wtoi(version.c_str()), message,
        storage::ReadCatalogueBuildOptions(paths->GetProfilesDir()));
    std::string text;
    zu::text::utf16_to_utf8(message.c_str(), message.size(), text);
    // Success prints to standard output, any other result to standard error.
    std::fprintf(result == 0 ? stdout : stderr, "%s\n", text.c_str());
    return result;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int showCommand) {
    std::wstring startType, filePath, dbVersion;
    if (commandLine != nullptr) {
        // Names compare case-insensitively, and a switch given twice keeps its last value.
        for (const std::wstring& argument : SplitCommandLine(commandLine)) {
            std::wstring name, value;
            if (!SplitSwitch(argument, name, value)) {
                continue;
            }
            if (_wcsicmp(name.c_str(), L"starttype") == 0) {
                startType = value;
            } else if (_wcsicmp(name.c_str(), L"filepath") == 0) {
                filePath = value;
            } else if (_wcsicmp(name.c_str(), L"dbversion") == 0) {
                dbVersion = value;
            }
        }
    }
    // The build mode returns before the mutex and COM, so it can run beside a running instance.
    if (_wcsicmp(startType.c_str(), L"InitDB") == 0) {
        return BuildCatalogue(filePath, dbVersion);
    }

    // Created owned in one step, so two starts at the same moment cannot both see no mutex
    // and both go on as the first instance.
    platform::unique_handle mutex(CreateMutexW(nullptr, TRUE, kSingleInstanceMutex));
    // The mutex already existed, so another instance holds it; this handle is closed before
    // handing over, so that only the other instance keeps the mutex in existence.
    if (mutex && GetLastError() == ERROR_ALREADY_EXISTS) {
        mutex.reset();
        switch (HandOverToRunningInstance(commandLine, HandOverWaitMs())) {
            // A stored hand-over and a text-less one both end this start, because the running
            // instance still receives the message.
            case HandOverResult::kHandedOver:
            case HandOverResult::kTextNotStored:
                return 0;
            case HandOverResult::kNoWindow:
                break;
            case HandOverResult::kBlockFull:
                std::fprintf(stderr,
                             "Kelvane is already running but did not take the command line in "
                             "time; it was not handed over.\n");
                return 1;
        }
        // No window came: the holder may have been an instance that was ending. Once it has
        // gone, this start is the first instance.
        mutex.reset(CreateMutexW(nullptr, TRUE, kSingleInstanceMutex));
        // A mutex that still exists means the other instance is alive but had no window within the
        // wait.
        if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) {
            std::fprintf(stderr,
                         "Kelvane is already running but did not open its window in time; "
                         "the command line was not handed over.\n");
            return 1;
        }
    }
    // COM is initialised only for the first instance's run.
    CoInitialize(nullptr);
    const int exitCode = RunKelvane(commandLine, showCommand);
    CoUninitialize();
    // The mutex is held until teardown has finished, so a start during the run is treated as a
    // second instance.
    if (mutex) {
        ReleaseMutex(mutex.get());
    }
    return exitCode;
}
