// Test support: loads Strathmere.dll and Ferrowin.dll from the program folder by name through
// the platform layer and binds every entry point, as the download manager does.
#pragma once

#include <filesystem>
#include <string>

#include "ferrowin.h"
#include "platform/machine.h"
#include "platform/win32.h"
#include "strathmere.h"

namespace strathmere_test {

// Windows path of the build's program folder.
inline std::wstring ProgramFolder() {
    // Turns the build's program directory, given as a host path at compile time, into the Windows
    // path that LoadLibraryW needs, through the platform layer.
    return platform::FromHostPath(std::filesystem::path(VELMORA_PROGRAM_DIR).string());
}

// Owns one module handle: it is loaded in the constructor and freed in the destructor, and copying
// is deleted so the handle is freed only once.
class Library {
  public:
    // Loads the DLL from the program folder joined with a backslash; if that fails, module_ stays
    // null and every later Bind reports failure without calling GetProcAddress.
    explicit Library(const wchar_t* name)
        : module_(LoadLibraryW((ProgramFolder() + L"\\" + name).c_str())) {}
    ~Library() {
        if (module_ != nullptr)
            FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    bool loaded() const { return module_ != nullptr; }
    template <typename Fn>
    bool Bind(const char* name, Fn& fn) const {
        // Fn is the caller's function-pointer type, cast from what GetProcAddress returns; fn ends
        // up null both when the module is missing and when the name is not exported.
        fn = module_ == nullptr ? nullptr : reinterpret_cast<Fn>(GetProcAddress(module_, name));
        return fn != nullptr;
    }

  private:
    // Null when the load failed; loaded() and Bind both test for it.
    HMODULE module_;
};

// All 40 engine entry points; `ok` when every one was found.
struct EngineApi {
    Library library{L"Strathmere.dll"};
    bool ok = false;
    strathmere::InitFn init;
    strathmere::UninitFn uninit;
    strathmere::StartTaskFn start_task;
    strathmere::StopTaskFn stop_task;
    strathmere::CreateNewTaskFn create_new_task;
    strathmere::CreateContinuedTaskFn create_continued_task;
    strathmere::DeleteTaskFn delete_task;
    strathmere::QueryTaskInfoFn query_task_info;
    strathmere::SetProxyInfoFn set_proxy_info;
    strathmere::GetPeerIdFn get_peer_id;
    strathmere::GetFailureDetailFn get_failure_detail;
    strathmere::SetSpeedLimitFn set_speed_limit;
    strathmere::CancelSpeedLimitFn cancel_speed_limit;
    strathmere::SetCookieFn set_cookie;
    strathmere::SetFileNameFn set_file_name;
    strathmere::SetCompleteFileNameFn set_complete_file_name;
    strathmere::GetTaskGcidFn get_task_gcid;
    strathmere::QueryPartCidFn query_part_cid;
    strathmere::UpdateDatafileFn update_datafile;
    strathmere::UpdateDatafileOfFn update_datafile_of;
    strathmere::SetAdditionInfoFn set_addition_info;
    strathmere::NotifyDelUncompTaskFn notify_del_uncomp_task;

    // ok begins as whether the DLL loaded. It is then and-ed with the result of each lookup, so
    // one missing entry point clears it for good.
    EngineApi() {
        ok = library.loaded();
        for (const char* name : strathmere::kEntryPoints) {
            void (*any)() = nullptr;
            // Bind comes before && ok so that a failure already recorded never skips a lookup:
            // every name in kEntryPoints is still tried.
            ok = library.Bind(name, any) && ok;
        }
        // The && chain stops at the first name that is not found, which leaves the later members
        // unset; read them only when ok is true. The trailing && ok keeps the result of the loop
        // above.
        ok = library.Bind("init", init) && library.Bind("uninit", uninit) &&
             library.Bind("start_task", start_task) && library.Bind("stop_task", stop_task) &&
             library.Bind("create_new_task", create_new_task) &&
             library.Bind("create_continued_task", create_continued_task) &&
             library.Bind("delete_task", delete_task) &&
             library.Bind("query_task_info", query_task_info) &&
             library.Bind("set_proxy_info", set_proxy_info) &&
             library.Bind("get_peer_id", get_peer_id) &&
             library.Bind("get_failure_detail", get_failure_detail) &&
             library.Bind("set_speed_limit", set_speed_limit) &&
             library.Bind("cancel_speed_limit", cancel_speed_limit) &&
             library.Bind("set_cookie", set_cookie) &&
             library.Bind("set_file_name", set_file_name) &&
             library.Bind("set_complete_file_name", set_complete_file_name) &&
             library.Bind("get_task_gcid", get_task_gcid) &&
             library.Bind("query_part_cid", query_part_cid) &&
             library.Bind("update_datafile", update_datafile) &&
             library.Bind("update_datafile_of", update_datafile_of) &&
             library.Bind("set_addition_info", set_addition_info) &&
             library.Bind("notify_del_uncomp_task", notify_del_uncomp_task) && ok;
    }
};

// The six URL-library entry points.
struct HelperApi {
    Library library{L"Ferrowin.dll"};
    bool ok = false;
    ferrowin::ParseUrlFn parse_url;
    ferrowin::IsSupportSchemaFn is_support_schema;
    ferrowin::UrlInfoToStrFn url_info_to_str;
    ferrowin::ParseFilenameFn parse_filename;
    ferrowin::IsTempfileExistFn is_tempfile_exist;
    ferrowin::DeleteTempfileFn delete_tempfile;

    HelperApi() {
        // There is no separate loaded() check here: an unloaded library makes the first Bind fail,
        // and so ok is false.
        ok = library.Bind("parse_url", parse_url) &&
             library.Bind("is_support_schema", is_support_schema) &&
             library.Bind("url_info_to_str", url_info_to_str) &&
             library.Bind("parse_filename", parse_filename) &&
             library.Bind("is_tempfile_exist", is_tempfile_exist) &&
             library.Bind("delete_tempfile", delete_tempfile);
    }
};

}  // namespace strathmere_test
