// The engine and URL library binding with both doubles beside the program: binding, texts,
// length checks, the engine-setting commands on the engine queue and the engine run steps.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doubles/binding_support.h"
#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_commands.h"
#include "download/core/taskdb/command_hub.h"
#include "platform/testing/pump.h"
#include "storage/message_window.h"

// Tests the binding of the engine and URL-library entry points against their test doubles, and the
// wrappers, commands and run steps built on them. The first test binds from two threads at once
// and checks every engine and URL slot against the module's export of the same name. It then
// deletes the library files and shows that a reload answers from the table already bound. The
// other tests read each double's call log as texts, where a text argument appears as quoted UTF-8
// bytes with its byte length and null appears as null/0. DoubleSettings changes what the doubles
// return, and Owner and AwaitCalls drive the setting commands through a CommandHub whose queue
// runs on the engine worker.
DOWNLOAD_BINDING_ENVIRONMENT;

namespace download {
namespace {

using testing::EngineLog;
using testing::UrlLog;

// Sets what the doubles answer and writes back for the life of the object.
class DoubleSettings {
  public:
    // Both doubles get the same result and oversize flag, so one object covers the engine and the
    // URL library alike.
    DoubleSettings(std::int32_t result, bool oversize) { Apply(result, oversize); }
    // Restores result 0 and no oversize even when an ASSERT leaves the test early, so later tests
    // start from the doubles' defaults.
    ~DoubleSettings() { Apply(0, false); }
    DoubleSettings(const DoubleSettings&) = delete;
    DoubleSettings& operator=(const DoubleSettings&) = delete;

  private:
    static void Apply(std::int32_t result, bool oversize) {
        for (doubles::Log* log : {EngineLog(), UrlLog()}) {
            // Each log has its own lock because the engine worker reads and writes these fields
            // while the test thread sets them.
            const std::lock_guard<std::mutex> hold(log->lock);
            log->result = result;
            log->oversize = oversize;
        }
    }
};

class EngineBindingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(EngineApi::Instance().Load(), 1);
        // Take() empties both logs, so each test sees only the calls it makes itself.
        EngineLog()->Take();
        UrlLog()->Take();
    }
};

// Each slot holds the entry point of its own name.
TEST(EngineBindingLoadTest, BindsEveryNameOnceFromTwoThreadsAndThenTouchesNoFile) {
    // Binding lasts for the whole process, so this holds only while nothing in the process has
    // bound the engine yet.
    EXPECT_FALSE(IsEngineLoaded());
    // The engine worker and the user-interface thread may bind at the same time.
    int engineBound = 0;
    // -2 is neither 0 nor -1, so it shows if the call never wrote a result.
    int urlResult = -2;
    bool supported = false;
    std::thread worker([&] { engineBound = EngineApi::Instance().Load(); });
    // The URL wrapper is called with no explicit load first, while the worker loads the engine, so
    // both bindings run at the same moment.
    urlResult = UrlIsSupportSchema(L"http://a/b", supported);
    worker.join();
    ASSERT_EQ(engineBound, 1);
    EXPECT_EQ(urlResult, 0);
    EXPECT_TRUE(supported);
    ASSERT_TRUE(IsEngineLoaded());

    const EngineApi& e = EngineApi::Instance();
    // The order must match strathmere::kEntryPoints index for index; moving an entry in either
    // list breaks the comparison at that index.
    const void* const engineSlots[40] = {
        reinterpret_cast<const void*>(e.init),
        reinterpret_cast<const void*>(e.uninit),
        reinterpret_cast<const void*>(e.start_task),
        reinterpret_cast<const void*>(e.stop_task),
        reinterpret_cast<const void*>(e.create_new_task),
        reinterpret_cast<const void*>(e.create_continued_task),
        reinterpret_cast<const void*>(e.delete_task),
        reinterpret_cast<const void*>(e.query_task_info),
        reinterpret_cast<const void*>(e.set_proxy_info),
        reinterpret_cast<const void*>(e.get_peer_id),
        reinterpret_cast<const void*>(e.set_hub_proxy),
        reinterpret_cast<const void*>(e.set_galdren_version),
        reinterpret_cast<const void*>(e.set_product_flag),
        reinterpret_cast<const void*>(e.set_partner_id),
        reinterpret_cast<const void*>(e.set_cur_language),
        reinterpret_cast<const void*>(e.verify_proxy),
        reinterpret_cast<const void*>(e.set_speed_limit),
        reinterpret_cast<const void*>(e.cancel_speed_limit),
        reinterpret_cast<const void*>(e.set_res_use_strategy),
        reinterpret_cast<const void*>(e.set_thread_num),
        reinterpret_cast<const void*>(e.set_retry_strategy),
        reinterpret_cast<const void*>(e.get_failure_detail),
        reinterpret_cast<const void*>(e.notify_hub_deleted),
        reinterpret_cast<const void*>(e.notify_hub_moved),
        reinterpret_cast<const void*>(e.set_task_type),
        reinterpret_cast<const void*>(e.update_datafile),
        reinterpret_cast<const void*>(e.query_part_cid),
        reinterpret_cast<const void*>(e.get_task_gcid),
        reinterpret_cast<const void*>(e.register_client),
        reinterpret_cast<const void*>(e.set_res_query_cid),
        reinterpret_cast<const void*>(e.set_stat_ref_url),
        reinterpret_cast<const void*>(e.set_report_strategy),
        reinterpret_cast<const void*>(e.set_upload_speed_limit),
        reinterpret_cast<const void*>(e.set_cookie),
        reinterpret_cast<const void*>(e.set_complete_file_name),
        reinterpret_cast<const void*>(e.set_file_name),
        reinterpret_cast<const void*>(e.notify_del_uncomp_task),
        reinterpret_cast<const void*>(e.set_product_identifier),
        reinterpret_cast<const void*>(e.set_addition_info),
        reinterpret_cast<const void*>(e.set_listen_port),
    };
    for (int i = 0; i < 40; ++i) {
        const void* expected =
            reinterpret_cast<const void*>(GetProcAddress(e.Module(), strathmere::kEntryPoints[i]));
        // ASSERT stops the test at a missing export, so it never compares against null.
        ASSERT_NE(expected, nullptr) << strathmere::kEntryPoints[i];
        EXPECT_EQ(engineSlots[i], expected) << strathmere::kEntryPoints[i];
    }
    const EngineHelperApi& h = EngineHelperApi::Instance();
    const void* const urlSlots[6] = {
        reinterpret_cast<const void*>(h.parse_url),
        reinterpret_cast<const void*>(h.is_support_schema),
        reinterpret_cast<const void*>(h.url_info_to_str),
        reinterpret_cast<const void*>(h.parse_filename),
        reinterpret_cast<const void*>(h.is_tempfile_exist),
        reinterpret_cast<const void*>(h.delete_tempfile),
    };
    for (int i = 0; i < 6; ++i) {
        const void* expected = reinterpret_cast<const void*>(
            GetProcAddress(h.Module(), EngineHelperApi::kEntryPoints[i]));
        ASSERT_NE(expected, nullptr) << EngineHelperApi::kEntryPoints[i];
        EXPECT_EQ(urlSlots[i], expected) << EngineHelperApi::kEntryPoints[i];
    }

    // With the files gone, a second load still answers from the bound table.
    const HMODULE engine = e.Module();
    // Every file in the binding folder is removed, so any attempt to open the libraries again
    // would fail.
    for (const auto& entry :
         std::filesystem::directory_iterator(testing::BindingEnvironment::Folder())) {
        std::filesystem::remove(entry.path());
    }
    EXPECT_EQ(EngineApi::Instance().Load(), 1);
    EXPECT_EQ(EngineHelperApi::Instance().Load(), 1);
    // The same module handle shows that Load kept the first binding instead of loading the library
    // again.
    EXPECT_EQ(e.Module(), engine);
}

TEST_F(EngineBindingTest, TextsArriveAsCountedBytes) {
    const std::wstring longText(200, L'x');
    EXPECT_EQ(EngineSetCurLanguage(longText.c_str()), 0);
    // Each of the two CJK characters takes three UTF-8 bytes, so the logged length is 6 + 4 ("
    // 1.0") = 10.
    EXPECT_EQ(EngineSetGaldrenVersion(L"\u4E2D\u6587 1.0"), 0);
    EXPECT_EQ(EngineSetGaldrenVersion(L""), 0);
    std::int32_t id = -12;
    // Null optional texts reach the engine as null/0, and the double hands out ids from 100
    // upward: 100 here and 101 for the next task.
    EXPECT_EQ(EngineCreateNewTask(L"http://h/f", nullptr, nullptr, L"C:\\d", nullptr, &id), 0);
    EXPECT_EQ(id, 100);
    // The wrapper's four texts land in the first, second, fourth and fifth positions; the third
    // reaches the engine as null.
    EXPECT_EQ(EngineCreateContinuedTask(L"http://h/g", L"http://r", L"C:\\d", L"g", &id), 0);
    EXPECT_EQ(id, 101);
    const char extra[3] = {'a', 'b', 'c'};
    EXPECT_EQ(EngineSetAdditionInfo(7, extra, extra, 3), 0);
    // The engine receives the two limits in the reverse order, as the expected (2,1) shows.
    EXPECT_EQ(EngineSetUploadSpeedLimit(1, 2), 0);
    const std::vector<std::string> expected = {
        "set_cur_language(\"" + std::string(200, 'x') + "\"/200)",
        "set_galdren_version(\"\xE4\xB8\xAD\xE6\x96\x87 1.0\"/10)",
        "set_galdren_version(\"\"/0)",
        "create_new_task(\"http://h/f\"/10,null/0,null/0,\"C:\\d\"/4,null/0)",
        "create_continued_task(\"http://h/g\"/10,\"http://r\"/8,null/0,\"C:\\d\"/4,\"g\"/1)",
        "set_addition_info(7,record,\"abc\"/3,terminated)",
        "set_upload_speed_limit(2,1)",
    };
    EXPECT_EQ(EngineLog()->TakeTexts(), expected);

    // A required text that is missing fails before the engine is called.
    EXPECT_EQ(EngineSetCurLanguage(nullptr), -1);
    EXPECT_EQ(EngineSetFileName(1, nullptr), 1);
    EXPECT_EQ(EngineSetCompleteFileName(1, nullptr), 1);
    EXPECT_EQ(EngineCreateNewTask(nullptr, L"r", L"d", L"C:\\d", L"n", &id), -1);
    EXPECT_EQ(EngineNotifyHubMoved(L"a", nullptr, nullptr, 0), -1);
    // Nothing is logged for the null cases, so each failed before any call into the double.
    EXPECT_TRUE(EngineLog()->TakeTexts().empty());

    // The stack buffer ends at 127 bytes and a terminator.
    for (const std::size_t length :
         {std::size_t{0}, std::size_t{127}, std::size_t{128}, std::size_t{300}}) {
        // Each U+00E9 becomes two UTF-8 bytes, so 300 characters give 600 bytes and a terminator
        // right after them.
        const std::wstring text(length, L'\u00E9');
        const AnsiText ansi(text);
        ASSERT_NE(ansi.Data(), nullptr);
        EXPECT_EQ(ansi.Length(), 2 * length);
        EXPECT_EQ(ansi.Data()[ansi.Length()], '\0');
        std::string utf8;
        for (std::size_t i = 0; i < length; ++i) {
            utf8 += "\xC3\xA9";
        }
        EXPECT_EQ(std::string(ansi.Data(), ansi.Length()), utf8);
    }
    // Null stays distinct from an empty text; "" is logged as ""/0 while null is refused.
    EXPECT_TRUE(AnsiText(nullptr).IsNull());
}

TEST_F(EngineBindingTest, UrlLibraryWrappersConvertAndCheckSizes) {
    ferrowin::UrlRecord record;
    // A text with no scheme fails with 2, which is not the -1 given for a null URL.
    EXPECT_EQ(UrlParse(L"no scheme", record), 2);
    ASSERT_EQ(UrlParse(L"https://host:8080/a/b", record), 0);
    EXPECT_EQ(std::string(record.schema, record.schema_length), "https");
    EXPECT_EQ(std::string(record.host, record.host_length), "host");
    EXPECT_EQ(record.port, 8080u);
    EXPECT_EQ(std::string(record.path, record.path_length), "/a/b");

    wchar_t text[64] = {};
    std::uint32_t capacity = 64;
    ASSERT_EQ(UrlInfoToStr(record, text, capacity), 0);
    EXPECT_EQ(std::wstring(text), L"https://host:8080/a/b");
    // On success the capacity is written back as the text's length without its terminator: 21
    // characters.
    EXPECT_EQ(capacity, 21u);
    // Text plus terminator need 22 characters.
    capacity = 21;
    EXPECT_EQ(UrlInfoToStr(record, text, capacity), -1);
    // On failure the capacity is written back as the room needed, 21 + 1 = 22.
    EXPECT_EQ(capacity, 22u);

    const struct {
        const wchar_t* path;
        std::uint32_t capacity;
        std::int32_t result;
        std::wstring name;
    } names[] = {
        {L"http://h/dir/file.zip", 64, 1, L"file.zip"},
        {L"C:\\d\\\u4E2D.txt", 64, 1, L"\u4E2D.txt"},
        {L"http://h/dir/", 64, -1, L""},
        // Fits the library's 10 bytes but not 5 characters and a terminator.
        {L"http://h/abcdefgh", 5, -1, L""},
        // Longer than the library's 4 bytes: it reports the whole length.
        {L"http://h/abcdefgh", 2, -1, L""},
    };
    for (const auto& c : names) {
        wchar_t buffer[64];
        // The '#' fill shows whether anything was copied, and the terminator at index 63 keeps the
        // wstring read inside the buffer.
        std::wmemset(buffer, L'#', 64);
        buffer[63] = L'\0';
        std::uint32_t room = c.capacity;
        EXPECT_EQ(UrlParseFilename(c.path, buffer, room), c.result);
        if (c.result > 0) {
            EXPECT_EQ(std::wstring(buffer), c.name);
            // The room is written back as the name's length, for example 8 for "file.zip".
            EXPECT_EQ(room, c.name.size());
        } else {
            EXPECT_EQ(buffer[0], L'#') << "nothing copied";
        }
    }

    bool flag = false;
    // Both answers return 0; only the flag tells a supported scheme from an unsupported one.
    EXPECT_EQ(UrlIsSupportSchema(L"ftp://x/", flag), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(UrlIsSupportSchema(L"mailto:x", flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(UrlIsTempfileExist(L"C:\\d\\partial.bin", flag), 0);
    EXPECT_TRUE(flag);
    EXPECT_EQ(UrlDeleteTempfile(L"C:\\d\\x.bin"), 0);
    EXPECT_EQ(UrlParse(nullptr, record), -1);
    // The last logged call is delete_tempfile although UrlParse(nullptr) ran after it, so the null
    // URL was refused before the library was called.
    EXPECT_EQ(UrlLog()->TakeTexts().back(), "delete_tempfile(\"C:\\d\\x.bin\"/10)");
}

// A double that writes back more than the room it was given gets a failure, and nothing
// beyond the room is read (AddressSanitizer watches the heap buffers).
TEST_F(EngineBindingTest, OversizedLengthsFromTheComponentsAreRefused) {
    // The doubles return 0 but write back lengths larger than the room they were given.
    const DoubleSettings oversize(0, true);
    ferrowin::UrlRecord record;
    EXPECT_EQ(UrlParse(L"http://host/p", record), -1);
    // The refused parse leaves the record's lengths at 0 rather than the double's oversized
    // values.
    EXPECT_EQ(record.host_length, 0u);
    EXPECT_EQ(record.schema_length, 0u);

    const ferrowin::UrlRecord empty{};
    wchar_t text[8] = {};
    std::uint32_t capacity = 8;
    EXPECT_EQ(UrlInfoToStr(empty, text, capacity), -1);
    // On refusal the output text stays untouched, so its first character is still the terminator
    // from the initialiser.
    EXPECT_EQ(text[0], L'\0');
    capacity = 8;
    EXPECT_EQ(UrlParseFilename(L"http://h/name", text, capacity), -1);
    EXPECT_EQ(text[0], L'\0');

    strathmere::TaskInfo info{};
    EXPECT_EQ(EngineQueryTaskInfo(100, &info), 0);
    // The engine wrappers still return 0 here, and the lengths read back are bounded: 1024 for the
    // file name and the 16 bytes of peer.
    EXPECT_EQ(info.file_name_length, 1024u);
    char peer[16] = {};
    std::uint32_t size = sizeof(peer);
    EXPECT_EQ(EngineGetPeerId(peer, &size), 0);
    EXPECT_EQ(size, 16u);
}

// The user-interface side: a message window whose messages go to the hub.
class Owner final : public storage::ISoftwareMgrAccess, public storage::MessageMap {
  public:
    Owner() {
        // The window is created before the hub starts, because the hub reaches it through
        // GetMessageWindow.
        window.Create();
        hub = std::make_unique<CommandHub>(this);
        EXPECT_TRUE(hub->Start());
    }
    ~Owner() {
        // The hub is destroyed first; later messages to the window find hub null and go unhandled
        // instead of reaching a deleted hub.
        hub.reset();
        window.DestroyIfCreated();
    }
    storage::MessageWindow* GetMessageWindow() override { return &window; }
    storage::Database* GetCatalogueDatabase() override { return nullptr; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        // Messages arriving before the hub exists or after it is reset are refused here.
        return hub != nullptr &&
               hub->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }

    storage::MessageWindow window{this};
    std::unique_ptr<CommandHub> hub;
};

// Pumps until the engine double has `count` calls; its calls so far.
std::vector<doubles::Call> AwaitCalls(std::size_t count) {
    // Calls accumulate across pump rounds because each Take() empties the log.
    std::vector<doubles::Call> calls;
    // The pump result is ignored, so after the 10-second limit the caller gets whatever arrived
    // and must check the count itself.
    platform::testing::PumpUntil(
        [&] {
            for (doubles::Call& call : EngineLog()->Take()) {
                calls.push_back(std::move(call));
            }
            return calls.size() >= count;
        },
        std::chrono::milliseconds(10000));
    return calls;
}

TEST_F(EngineBindingTest, SettingCommandsReachTheEngineInOrderOnItsWorker) {
    Owner owner;
    CommandHub& hub = *owner.hub;
    {
        // Stop without a successful start calls nothing.
        const DoubleSettings refuse(strathmere::kRefused, false);
        ASSERT_EQ(SubmitEngineSetting(hub, EngineStartCommand::Create()), S_OK);
        ASSERT_EQ(SubmitEngineSetting(hub, EngineStopCommand::Create()), S_OK);
        ASSERT_EQ(SubmitEngineSetting(hub, EngineProductFlagCommand::Create(9)), S_OK);
        // Only two calls are expected: init and the product flag, which still runs without a
        // successful start.
        const auto calls = AwaitCalls(2);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].text, "init(null)");
        EXPECT_EQ(calls[1].text, "set_product_flag(9)");
        EXPECT_FALSE(IsEngineInitialised());
    }

    std::vector<std::unique_ptr<EngineSettingCommand>> commands;
    commands.push_back(EngineStartCommand::Create());
    // Limits arrive divided by 1024 in whole numbers: 1023 gives 0 and 1048576 gives 1024.
    commands.push_back(EngineSpeedLimitCommand::Create(1023));
    commands.push_back(EngineSpeedLimitCommand::Create(1048576));
    commands.push_back(EngineCancelSpeedLimitCommand::Create());
    commands.push_back(EngineUploadLimitCommand::Create(10, 20));
    commands.push_back(EngineProductIdentifierCommand::Create(
        EngineProductIdentifierCommand::kPartnerId, L"2.5.0.1", L"partner"));
    commands.push_back(EngineProductIdentifierCommand::Create(
        EngineProductIdentifierCommand::kPluginId, L"2.5.0.1", L"plug\u00E9"));
    commands.push_back(EngineVersionCommand::Create(L"1.2.3.4"));
    // The flag is logged unsigned, so 0x80000001 appears as 2147483649.
    commands.push_back(EngineProductFlagCommand::Create(0x80000001u));
    commands.push_back(EngineListenPortCommand::Create(6881, 65535));
    commands.push_back(EngineLanguageCommand::Create(L"zh-CN"));
    commands.push_back(EngineStopCommand::Create());
    for (auto& command : commands) {
        ASSERT_NE(command, nullptr);
        EXPECT_TRUE(command->IsKindOf(command->ClassId()));
        // Every command belongs to the engine queue and is a serial command, never a task-database
        // command.
        EXPECT_TRUE(command->IsKindOf(kEngineQueueId));
        EXPECT_TRUE(command->IsKindOf(storage::IID_ISerialCommand));
        EXPECT_FALSE(command->IsKindOf(kTaskDbQueueId));
        ASSERT_EQ(SubmitEngineSetting(hub, std::move(command)), S_OK);
    }
    const std::vector<std::string> expected = {
        "init(null)",
        "set_speed_limit(0)",
        "set_speed_limit(1024)",
        "cancel_speed_limit()",
        "set_upload_speed_limit(20,10)",
        "set_product_identifier(0,\"2.5.0.1\"/7,\"partner\"/7)",
        "set_product_identifier(-1,\"2.5.0.1\"/7,\"plug\xC3\xA9\"/6)",
        "set_galdren_version(\"1.2.3.4\"/7)",
        "set_product_flag(2147483649)",
        "set_listen_port(6881,65535)",
        "set_cur_language(\"zh-CN\"/5)",
        "uninit()",
    };
    const auto calls = AwaitCalls(expected.size());
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].text, expected[i]);
        // All calls share one thread, the engine worker, and that thread is never the test's own.
        EXPECT_EQ(calls[i].thread, calls[0].thread) << "one engine worker";
        EXPECT_NE(calls[i].thread, GetCurrentThreadId());
    }
    EXPECT_TRUE(IsEngineInitialised());
    // A null command is refused with E_FAIL rather than queued.
    EXPECT_EQ(SubmitEngineSetting(hub, nullptr), E_FAIL);
}

TEST_F(EngineBindingTest, SettingOutcomesFollowTheEngineResult) {
    const struct {
        std::unique_ptr<EngineSettingCommand> command;
        bool succeedsOnRefusal;
    } cases[] = {
        {EngineStartCommand::Create(), false},
        {EngineCancelSpeedLimitCommand::Create(), false},
        {EngineSpeedLimitCommand::Create(2048), false},
        {EngineProductIdentifierCommand::Create(0, nullptr, nullptr), false},
        {EngineVersionCommand::Create(L"1"), false},
        {EngineListenPortCommand::Create(1, 2), false},
        {EngineLanguageCommand::Create(L"en"), false},
        {EngineUploadLimitCommand::Create(1, 2), true},
        {EngineProductFlagCommand::Create(1), true},
        {EngineStopCommand::Create(), true},
    };
    for (const auto& c : cases) {
        {
            const DoubleSettings refuse(strathmere::kRefused, false);
            // Execute runs the command directly, without the hub; the refusal ends with this scope
            // before the second Execute.
            c.command->Execute();
            // Upload limit, product flag and stop still succeed when the engine refuses; every
            // other command fails.
            EXPECT_EQ(c.command->Succeeded(), c.succeedsOnRefusal);
        }
        // The same command object runs again with the default result and must now succeed, so an
        // earlier failure does not stick.
        c.command->Execute();
        EXPECT_TRUE(c.command->Succeeded());
    }
}

TEST_F(EngineBindingTest, RunStepsReportTheEngineResult) {
    // Only the first byte is 0xAB and the rest are zero; the double logs it as 171, and an empty
    // ContentId is logged as 0.
    const std::uint8_t bytes[20] = {0xAB};
    const MovedFileNotice moved{L"C:\\a\\f.bin", L"D:\\b\\f.bin", ContentId(bytes, 20), 5};
    const MovedFileNotice movedWithoutId{L"C:\\a", L"C:\\b", ContentId(), 0};
    const DataFileUpdate update{L"C:\\a\\f.bin", L"http://h/f.bin", L""};
    // Run gives 1 when the engine accepts the step.
    EXPECT_EQ(moved.Run(), 1);
    EXPECT_EQ(movedWithoutId.Run(), 1);
    EXPECT_EQ(update.Run(), 1);
    EXPECT_EQ(RunEngineTaskStart(100), 1);
    const std::vector<std::string> expected = {
        "notify_hub_moved(\"C:\\a\\f.bin\"/10,\"D:\\b\\f.bin\"/10,171,5,0)",
        "notify_hub_moved(\"C:\\a\"/4,\"C:\\b\"/4,0,0,0)",
        "update_datafile(\"C:\\a\\f.bin\"/10,\"http://h/f.bin\"/14,\"\"/0)",
        "start_task(100)",
    };
    EXPECT_EQ(EngineLog()->TakeTexts(), expected);

    // With the engine answering kUnknownTask, each step gives 0 instead.
    const DoubleSettings refuse(strathmere::kUnknownTask, false);
    EXPECT_EQ(moved.Run(), 0);
    EXPECT_EQ(update.Run(), 0);
    EXPECT_EQ(RunEngineTaskStart(100), 0);
    // A refused step leaves the engine bound.
    EXPECT_TRUE(IsEngineLoaded());
}

}  // namespace
}  // namespace download
