// Test support: a small keyed catalogue. Opens `Software.dat` in a ScopedMachine's Data
// folder through OpenCatalogue, runs the real command hub (serial processor and message
// window) and fills a few rows with the write commands inside one transaction. Commands are
// run by submitting them and pumping until the hub has handed them back; nothing sleeps.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/catalogue_commands.h"
#include "storage/catalogue_database.h"
#include "storage/catalogue_transaction.h"
#include "storage/catalogue_write_commands.h"
#include "storage/command_processor_hub.h"

namespace storage::testing {

// Bound given to PumpUntil in WaitHandedBack: commands not all handed back within 15 s make the
// wait return false instead of letting the test hang.
inline constexpr auto kCatalogueWait = std::chrono::milliseconds(15000);

// A result sink that writes every call into a journal of text lines.
class RecordingSink : public ICatalogueResultSink {
  public:
    virtual ~RecordingSink() = default;
    // Only IID_IUnknown is answered, with this pointer cast to IUnknown and one reference counted;
    // any other id nulls the out pointer and returns E_NOINTERFACE.
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown) {
            *object = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Release deletes nothing, even at zero, so the sink lives as long as its owner does; the
    // count is only a number a test can read.
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }

    // Each overload turns the row into one space-separated line that starts with a kind word, so
    // tests compare calls with plain expected strings in the order the hub delivered them.
    void OnRecord(SinkContext a, SinkContext b, const SoftallCategoryRow& r) override {
        Log(a, b,
            L"category " + std::to_wstring(r.id) + L" " + r.name + L" " +
                std::to_wstring(r.parent) + L" " + std::to_wstring(r.order) + L" " +
                std::to_wstring(r.software_num));
    }
    void OnRecord(SinkContext a, SinkContext b, const MustInstallCategoryRow& r) override {
        Log(a, b, L"mustcat " + std::to_wstring(r.id) + L" " + r.name);
    }
    void OnRecord(SinkContext a, SinkContext b, const MustInstallSoftwareRow& r) override {
        Log(a, b,
            L"mustsoft " + std::to_wstring(r.category_id) + L" " + std::to_wstring(r.software_id) +
                L" " + r.category_name);
    }
    // Software list rows are also kept whole in lists, so a test can check fields the log line
    // leaves out.
    void OnRecord(SinkContext a, SinkContext b, const SoftwareListRow& r) override {
        lists.push_back(r);
        Log(a, b, L"version " + std::to_wstring(r.softver_id) + L" " + r.name);
    }
    void OnRecord(SinkContext a, SinkContext b, const SearchSuggestRow& r) override {
        Log(a, b, L"suggest " + std::to_wstring(r.software_id) + L" " + r.name);
    }
    // hr goes through std::to_wstring, so an expected line must spell the HRESULT in that decimal
    // form, not in hex.
    void OnComplete(SinkContext a, SinkContext b, HRESULT hr) override {
        Log(a, b, L"complete " + std::to_wstring(hr));
    }
    void OnFailure(SinkContext a, SinkContext b, HRESULT hr) override {
        Log(a, b, L"failure " + std::to_wstring(hr));
    }
    void OnDbVersion(SinkContext a, SinkContext b, int db, int data) override {
        Log(a, b, L"dbversion " + std::to_wstring(db) + L" " + std::to_wstring(data));
    }
    void OnInstalled(SinkContext a, SinkContext b, int installed) override {
        Log(a, b, L"installed " + std::to_wstring(installed));
    }
    void OnUpdateVersion(SinkContext a, SinkContext b, int id, int key) override {
        Log(a, b, L"update " + std::to_wstring(id) + L" " + std::to_wstring(key));
    }
    // A null row still logs, with "null" in place of the version id, and leaves detail holding
    // whatever an earlier call copied into it.
    void OnSoftwareDetail(SinkContext a, SinkContext b, int status,
                          const SoftwareDetailRow* d) override {
        if (d != nullptr) {
            detail = *d;
        }
        Log(a, b,
            L"detail " + std::to_wstring(status) + L" " +
                (d != nullptr ? std::to_wstring(d->softver_id) : L"null"));
    }
    void OnPreviousVersion(SinkContext a, SinkContext b, int id) override {
        Log(a, b, L"previous " + std::to_wstring(id));
    }
    // The score is kept as a double in score rather than logged, so tests compare it as a number.
    void OnSoftwareMark(SinkContext a, SinkContext b, int p, int m, int c, double s) override {
        score = s;
        Log(a, b,
            L"mark " + std::to_wstring(p) + L" " + std::to_wstring(m) + L" " + std::to_wstring(c));
    }
    void OnTopVersion(SinkContext a, SinkContext b, int id, const std::wstring& v) override {
        Log(a, b, L"top " + std::to_wstring(id) + L" " + v);
    }
    void OnSearchSuggestComplete(SinkContext a, SinkContext b, const std::wstring& t) override {
        Log(a, b, L"suggested " + t);
    }
    void OnSoftwareIds(SinkContext a, SinkContext b, int count, int id) override {
        Log(a, b, L"ids " + std::to_wstring(count) + L" " + std::to_wstring(id));
    }

    std::vector<std::wstring> calls;
    std::vector<SoftwareListRow> lists;
    SoftwareDetailRow detail;
    // -1 means OnSoftwareMark has not been called since the sink was made.
    double score = -1;
    int references = 0;
    // Context values every call must carry.
    SinkContext expected1 = 0x51;
    SinkContext expected2 = 0x52;

  private:
    // Both contexts are checked with non-fatal EXPECT_EQ, so a mismatch fails the test but the
    // line is still recorded and later calls still run.
    void Log(SinkContext a, SinkContext b, std::wstring line) {
        EXPECT_EQ(a, expected1);
        EXPECT_EQ(b, expected2);
        calls.push_back(std::move(line));
    }
};

// A transaction sink that records its completions.
class RecordingTransactionSink : public ICatalogueTransactionSink {
  public:
    virtual ~RecordingTransactionSink() = default;
    // No interface is answered, not even IUnknown.
    HRESULT QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
    // Each completion appends to all three vectors, so results[i], cookies[i] and owners[i] belong
    // to the same call.
    HRESULT OnTransactionComplete(ICatalogueTransaction* owner, HRESULT hr,
                                  std::uintptr_t cookie) override {
        results.push_back(hr);
        cookies.push_back(cookie);
        owners.push_back(owner);
        return S_OK;
    }
    std::vector<HRESULT> results;
    std::vector<std::uintptr_t> cookies;
    std::vector<ICatalogueTransaction*> owners;
    int references = 0;
};

// The fixture is the hub's host: through ISoftwareMgrAccess it supplies the message window and the
// database, through MessageMap it routes window messages to the hub, and as the listener it counts
// handed-back commands.
class CatalogueFixture : public ::testing::Test,
                         public ISoftwareMgrAccess,
                         public MessageMap,
                         public ICommandProcessorListener {
  protected:
    // Steps depend on each other: the folders must exist before OpenCatalogue, the database must
    // be open before the hub is built on this fixture, and the listener and window are set up
    // before Start.
    void SetUp() override {
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Data");
        profilesDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Profiles");
        // SHCreateDirectoryExW makes every missing folder of the path; it returns ERROR_SUCCESS
        // only when it made the last one, so a folder already there fails the setup.
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, dataDir_.c_str(), nullptr), ERROR_SUCCESS);
        ASSERT_EQ(SHCreateDirectoryExW(nullptr, profilesDir_.c_str(), nullptr), ERROR_SUCCESS);
        settings_ = profilesDir_ + L"\\config.ini";
        ASSERT_TRUE(OpenCatalogue(dataDir_, profilesDir_, database_, nullptr).opened);
        // Setting and SetSetting use settings_, so this checks they reach the same config.ini the
        // database uses.
        ASSERT_EQ(database_.SettingsFile(), settings_);
        hub_ = std::make_unique<CommandProcessorHub>(this);
        hub_->SetListener(this);
        ASSERT_TRUE(window_.Create());
        ASSERT_TRUE(hub_->Start());
    }
    // The hub is signalled and stopped before it is destroyed, and the window goes last; once hub_
    // is null, ProcessWindowMessage returns FALSE for any message still arriving.
    void TearDown() override {
        hub_->SignalStop();
        hub_->Stop();
        hub_.reset();
        window_.DestroyIfCreated();
    }

    MessageWindow* GetMessageWindow() override { return &window_; }
    Database* GetCatalogueDatabase() override { return &database_; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        return hub_ != nullptr &&
               hub_->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }
    // Every hand-back counts, whatever its HRESULT; Run and Seed wait on this count, not on
    // results.
    void OnResult(Command*, HRESULT) override { ++handedBack_; }

    // Submits the commands in order and pumps until all of them were handed back.
    bool Run(std::initializer_list<Command*> commands) {
        // The target is absolute: with 3 already handed back and 2 commands given, the wait ends
        // at 5. A failed Submit returns false at once, without waiting for the commands already
        // submitted.
        const int target = handedBack_ + static_cast<int>(commands.size());
        for (Command* command : commands) {
            if (FAILED(hub_->Submit(command))) {
                return false;
            }
        }
        return WaitHandedBack(target);
    }
    bool WaitHandedBack(int target) {
        // PumpUntil runs this thread's messages, which ProcessWindowMessage passes to the hub,
        // until the count reaches the target or kCatalogueWait runs out.
        return platform::testing::PumpUntil([&] { return handedBack_ >= target; }, kCatalogueWait);
    }
    // A prepared sink command with the recording sink attached.
    template <typename T, typename... Args>
    T* Query(RecordingSink& sink, Args... args) {
        // A failing Prepare is only reported; the command is still returned, and the sink is
        // attached with its own expected contexts so every Log check can pass.
        auto* command = new T;
        EXPECT_EQ(command->Prepare(args...), S_OK);
        command->AttachSink(&sink, sink.expected1, sink.expected2);
        return command;
    }

    std::wstring Setting(const wchar_t* section, const wchar_t* key) {
        wchar_t buffer[256] = {};
        GetPrivateProfileStringW(section, key, L"<none>", buffer, 256, settings_.c_str());
        return buffer;
    }
    void SetSetting(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
        WritePrivateProfileStringW(section, key, value, settings_.c_str());
    }

    // The small catalogue, written in one transaction.
    void Seed() {
        ICatalogueTransaction* transaction = nullptr;
        ASSERT_EQ(CCatalogueTransaction::CreateInstance(hub_.get(), &database_, &transaction),
                  S_OK);
        RecordingTransactionSink sink;
        // The transaction is begun before any write is submitted and committed after all of them,
        // so the eight commands belong to one transaction.
        ASSERT_EQ(transaction->Begin(nullptr, 0), S_OK);
        std::vector<Command*> commands;
        auto* categories = new CInsertSoftallCategoryCommand;
        categories->AddInsertSoftallCategory(1, L"Tools", 0, 1, 3);
        categories->AddInsertSoftallCategory(2, L"Games", 0, 2, 1);
        commands.push_back(categories);
        auto* must = new CInsertMustInstallCategoryCommand;
        must->AddInsertMustInstallCategory(10, L"Essentials", 0, 2);
        must->AddInsertMustInstallCategory(13, L"Starters", 0, 1);
        must->AddInsertMustInstallCategory(11, L"Browsers", 10, 1);
        must->AddInsertMustInstallCategory(12, L"Players", 10, 2);
        commands.push_back(must);
        auto* mustSoft = new CInsertMustInstallCategorySoftwareCommand;
        mustSoft->AddInsertMustInstallCategorySoftware(100, 11, 1, 1);
        mustSoft->AddInsertMustInstallCategorySoftware(101, 12, 4, 1);
        commands.push_back(mustSoft);
        auto* software = new CInsertSoftwareCommand;
        AddSoftware(*software, 1, L"Alpha", 1, 0, 5, 9.95);
        AddSoftware(*software, 2, L"Beta", 1, 4, 0, 5.0);   // never listed
        AddSoftware(*software, 3, L"Gamma", 1, 8, 0, 6.0);  // not listed on 64-bit
        AddSoftware(*software, 4, L"Delta", 2, 0, 0, 9.905);
        commands.push_back(software);
        auto* versions = new CInsertSoftwareVersionCommand;
        AddVersion(*versions, 11, 1, L"Alpha 1.9", L"1.9", 0, L"http://a/19", 100);
        AddVersion(*versions, 12, 1, L"Alpha 1.10", L"1.10", 11, L"http://a/110", 200);
        AddVersion(*versions, 13, 1, L"Alpha 1.11", L"1.11", 11, L"", 0);  // no download URL
        AddVersion(*versions, 21, 2, L"Beta", L"2.0", 0, L"http://b", 5);
        AddVersion(*versions, 31, 3, L"Gamma", L"3.0", 0, L"http://c", 50);
        AddVersion(*versions, 41, 4, L"", L"4.0", 0, L"http://d", 7);  // name from the software
        commands.push_back(versions);
        auto* rules = new CInsertSoftwareExpressionCommand;
        rules->AddInsertSoftwareExpression(1, L"reg", L"HKLM", L"k", L"e", L"f", L"v", L"op",
                                           L"val", 1, 1);
        commands.push_back(rules);
        auto* verRules = new CInsertSoftverExpressionCommand;
        verRules->AddInsertSoftverExpression(1, L"file", L"p", L"k", L"e", L"f", L"v", L"op", 2,
                                             L"val", 1, 12);
        verRules->AddInsertSoftverExpression(2, L"reguninst", L"p2", L"", L"", L"", L"", L"", 0,
                                             L"", 1, 13);
        commands.push_back(verRules);
        auto* dbVersion = new CInsertDbVersionCommand;
        dbVersion->AddInsertDbVersion(7, 9);
        commands.push_back(dbVersion);
        // Waits for two hand-backs beyond the eight commands listed: with none handed back before,
        // the target is 10.
        const int target = handedBack_ + static_cast<int>(commands.size()) + 2;
        for (Command* command : commands) {
            ASSERT_EQ(hub_->Submit(command), S_OK);
        }
        // Commit carries cookie 5 into the sink; after the wait, exactly one completion, S_OK,
        // must have been recorded.
        ASSERT_EQ(transaction->Commit(&sink, 5), S_OK);
        transaction->Release();
        ASSERT_TRUE(WaitHandedBack(target));
        ASSERT_EQ(sink.results, std::vector<HRESULT>{S_OK});
    }

    static void AddSoftware(CCatalogueWriteCommand& command, int id, const std::wstring& name,
                            int category, int flag, int priority, double score) {
        // The name is reused for the panel and summary text, so "Alpha" yields "Alpha panel" and
        // "Alpha summary"; the other fields are fixed.
        command.AddInsertSoftware(id, name, 0, flag, category, name + L" panel", 0, L"reg", L"path",
                                  L"key", L"", L"", L"", L"", name + L" summary", L"", L"logo",
                                  score, 1, 2, 3, priority);
    }
    static void AddVersion(CCatalogueWriteCommand& command, int id, int software,
                           const std::wstring& name, const std::wstring& version, int prever,
                           const std::wstring& url, int downloads) {
        // Only id, software, name, version, prever, url and downloads vary; everything else is the
        // same for each version row.
        command.AddInsertSoftwareVersion(id, software, name, L"intro", L"r", version, prever, 1, 2,
                                         downloads, L"cid", 1000, url, L"2026-01-01", L"", L"");
    }

    // Declared first, machine_ is destroyed last, after the hub, the window and the database.
    platform::testing::ScopedMachine machine_;
    std::wstring dataDir_;
    std::wstring profilesDir_;
    std::wstring settings_;
    CCatalogueDatabase database_;
    // The window is given this fixture, so its messages reach ProcessWindowMessage.
    MessageWindow window_{this};
    std::unique_ptr<CommandProcessorHub> hub_;
    // Counts every OnResult call since SetUp; targets are computed from its current value.
    int handedBack_ = 0;
};

}  // namespace storage::testing
