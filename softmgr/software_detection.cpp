// Detection of catalogue software: which catalogue programs are installed and in which version,
// and which installed programs the catalogue does not know. The load of every rule starts one
// pass: a full scan thread that matches each software's rules through the detection library,
// and a version-detection thread that takes each found software's version rows and tells the
// manager's window which version holds. The window's handlers query the catalogue and raise the
// installed events on the user-interface thread.
#include <algorithm>
#include <cwctype>
#include <utility>

#include "detect/expression.h"
#include "detect/local_soft_mgr.h"
#include "softmgr/catalogue_command_objects.h"
#include "softmgr/result_sinks.h"
#include "softmgr/software_mgr.h"
#include "softmgr/software_mgr_launch.h"

namespace {

using Lock = platform::object_lock;

// Texts of the programs that no catalogue rule knows.
const wchar_t kNoSummary[] = L"暂无简介";
// The category text, update-time text and score given to every program that no rule knows, in
// OnQuerySoftwareInfo.
const wchar_t kOtherCategory[] = L"其它";
const wchar_t kUnknownTime[] = L"未知";
constexpr double kUnknownScore = 5.0;

// Lengths are compared first, then each character is compared after towlower. b must not be null,
// because a wstring is built from it.
bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    const std::wstring other(b);
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(),
                      [](wchar_t x, wchar_t y) { return std::towlower(x) == std::towlower(y); });
}

// What a holding uninstall-entry rule returned, in the order the result map keeps it.
struct RuleMatch {
    std::wstring displayName;
    std::wstring uninstallCommand;
    std::wstring installDate;
    std::wstring keyPath;

    // Copies the match into the record that detectionResults_ keeps per software id.
    DetectionResultRecord Record() const {
        DetectionResultRecord record;
        record.display_name = displayName;
        record.uninstall_command = uninstallCommand;
        record.install_date = installDate;
        record.uninstall_key_path = keyPath;
        return record;
    }
};

// One rule or version row: uninstall-entry rows through CheckUnInstallReg, the others through
// DetermineExpression.
template <class Row>
bool RowHolds(const Row& row, int readRegistry, int markMatched, RuleMatch& match) {
    // Uninstall-entry rows pass readRegistry and markMatched through, and only a result of 1
    // counts as holding.
    if (row.type == L"reguninst") {
        return CheckUnInstallReg(row.path, row.key, row.extract, row.format, row.verb,
                                 row.operation, row.value, match.uninstallCommand,
                                 match.installDate, match.keyPath, match.displayName, readRegistry,
                                 markMatched) == 1;
    }
    // The expression call works on a local copy of the path, and the key path it yields is
    // dropped, so the row itself is left untouched.
    std::wstring path = row.path;
    std::wstring keyPath;
    return DetermineExpression(row.type, path, row.key, row.extract, row.format, row.verb,
                               row.operation, row.value, keyPath) == 1;
}

// The group rule: true with the match of the first group that holds.
template <class Row>
bool GroupsHold(const std::vector<Row>& rows, int readRegistry, RuleMatch& match) {
    // std::map orders the groups ascending, so the first group to hold is the one with the lowest
    // number. Rows in groups 3, 1, 3 try group 1 first, then both rows of group 3.
    std::map<int, std::vector<const Row*>> groups;
    for (const Row& row : rows) {
        groups[row.group].push_back(&row);
    }
    for (const auto& [group, members] : groups) {
        // A fresh candidate for each group keeps out fields that a failed group partly filled.
        // all_of stops at the group's first row that fails.
        RuleMatch candidate;
        const bool holds = std::all_of(members.begin(), members.end(), [&](const Row* row) {
            return RowHolds(*row, readRegistry, 0, candidate);
        });
        if (holds) {
            match = std::move(candidate);
            return true;
        }
    }
    return false;
}

// One group of the full scan: a row with an empty value fails it; uninstall-entry rules on
// the display name are checked together, against one entry of the library's list, which they
// then claim.
bool ScanGroupHolds(const std::vector<const Kelvane::tagSoftwareExp*>& rows, RuleMatch& match) {
    std::vector<Kelvane::tagSoftwareExp> byName;
    // Rows that are not name rules are checked in order, with markMatched 1, as they are met. Name
    // rules are only collected, so that the library checks them together at the end.
    for (const Kelvane::tagSoftwareExp* row : rows) {
        if (row->value.empty()) {
            return false;
        }
        if (row->type == L"reguninst" && EqualsNoCase(row->key, L"DisplayName")) {
            byName.push_back(*row);
            continue;
        }
        if (!RowHolds(*row, 0, 1, match)) {
            return false;
        }
    }
    if (byName.empty()) {
        return true;
    }
    // A missing library fails every group that has name rules.
    CLocalSoftMgr* library = CLocalSoftMgr::GetInstance();
    return library != nullptr &&
           library->CheckUnInstallReg(byName, match.uninstallCommand, match.installDate,
                                      match.keyPath, match.displayName, 1) == 1;
}

// COM for the shortcut source, for the life of a detection thread.
class ThreadCom {
  public:
    // CoUninitialize runs only when CoInitialize succeeded; S_FALSE counts as success, so each
    // success is balanced.
    ThreadCom() : initialised_(SUCCEEDED(CoInitialize(nullptr))) {}
    ThreadCom(const ThreadCom&) = delete;
    ThreadCom& operator=(const ThreadCom&) = delete;
    ~ThreadCom() {
        if (initialised_) {
            CoUninitialize();
        }
    }

  private:
    bool initialised_;
};

// The process-wide identifier of the programs the catalogue does not know: -1, -2, ...
int NextUnknownId() {
    // The pre-decrement makes the first call return -1. The counter is never reset, so identifiers
    // keep falling across passes.
    static std::atomic<int> counter{0};
    return --counter;
}

}  // namespace

// ISoftwareMgr

STDMETHODIMP CSoftwareMgr::LoadSoftwareExpBySoftverId() {
    // The ids are a copy taken under the lock, so versions the threads add later do not change
    // this loop. A failed prepare returns at once, and the commands already submitted stay
    // submitted.
    const std::vector<int> ids = PendingSoftverIds();
    outstandingVersionIds_ = static_cast<int>(ids.size());
    for (const int id : ids) {
        std::unique_ptr<CSelectSoftwareExpressionBySoftverIdCommand> command;
        const HRESULT hr =
            CSelectSoftwareExpressionBySoftverIdCommand::CreateAndPrepare(command, id, 0);
        if (hr != S_OK) {
            return hr;
        }
        std::unique_ptr<storage::Command> owned = std::move(command);
        (void)hub_.Submit(owned);  // a command no queue takes is freed with `owned`
    }
    return S_OK;
}

STDMETHODIMP CSoftwareMgr::LoadSoftwareExp() {
    // The previous pass's threads read the stores emptied below.
    StopDetection();
    // Messages, tags and threads carry the pass number they began with, and results from any other
    // pass are dropped when that number no longer matches.
    ++pass_;
    {
        Lock guard(listsLock_);
        softwareRules_.clear();
        detectionResults_.clear();
        versionRules_.clear();
        pendingSoftverIds_.clear();
        versionToSoftware_.clear();
        installedLists_.clear();
        detectionTexts_.clear();
        passFound_ = 0;
        scanDone_ = false;
        // Reset under the lock, together with the lists, because the detection thread compares it
        // with passFound_ under the same lock.
        InstalledListCompletions() = 0;
    }
    installedListDelivered_ = false;
    outstandingVersionIds_ = 0;
    passFailure_ = S_OK;
    // The library is the local-software service's to make; the detection makes it when that
    // has not happened.
    if (CLocalSoftMgr::GetInstance() == nullptr) {
        InitLocalSoftMgr();
    }
    if (CLocalSoftMgr* library = CLocalSoftMgr::GetInstance()) {
        library->ReInitLocalSoftwareStatus();
    }
    // E_PENDING counts as started. pendingRuleLoads_ counts loads whose rules have not arrived:
    // two quick loads make it 2, the first rule delivery drops it to 1 and discards its rows, and
    // the second starts the threads.
    const HRESULT hr = Launch<CSelectAllSoftwareExpressionCommand>();
    if (hr == S_OK || hr == E_PENDING) {
        ++pendingRuleLoads_;
    } else {
        // Nothing will run: the listeners hear the detection ended, with the reason.
        installedEvents_.Fire(1, static_cast<int>(FAILED(hr) ? hr : E_UNEXPECTED));
    }
    return hr;
}

STDMETHODIMP CSoftwareMgr::LoadSoftwareVerExp() {
    return Launch<CSelectAllSoftverExpressionCommand>();
}

STDMETHODIMP CSoftwareMgr::LoadSoftverIdToSoftwareId() {
    return Launch<CSelectSoftverIdToSoftwareIdCommand>();
}

STDMETHODIMP CSoftwareMgr::CheckSoftwareInstalledBySoftverID(LONG softverId, IUnknown* sink,
                                                             DWORD cookie) {
    return LaunchQuery<CSelectSoftverExpressionBySoftverIdCommand>(sink, cookie, std::nullopt,
                                                                   static_cast<int>(softverId), 0);
}

STDMETHODIMP CSoftwareMgr::CheckSoftwareInstalledBySoftwareID(LONG softwareId, IUnknown* sink,
                                                              DWORD cookie) {
    return LaunchQuery<CSelectSoftwareExpressionBySoftwareIdCommand>(sink, cookie, std::nullopt,
                                                                     static_cast<int>(softwareId));
}

// What the catalogue commands report

void CSoftwareMgr::OnSoftwareRulesForVersion(const SoftwareExpList& rules, int softverId,
                                             int readRegistry) {
    CheckSoftwareRulesForVersion(softverId, rules, readRegistry);
}

int CSoftwareMgr::EvaluateSoftwareRules(const SoftwareExpList& rules, int /*softwareId*/) {
    // Returns 0 when the rules hold and 1 when they do not, the reverse of IsSoftwareInstalled.
    return IsSoftwareInstalled(rules) == 1 ? 0 : 1;
}

int CSoftwareMgr::EvaluateVersionRules(const SoftwareRecordList& rows, int softverId) {
    // Checks with readRegistry 1, and returns 0 when the version holds and 1 when it does not.
    return CheckVersionInstalled(softverId, rows, 1) == 1 ? 0 : 1;
}

void CSoftwareMgr::RegisterCommandSinks(int found, const storage::SoftwareInfoRow& row) {
    const int tag = PopTag(infoTags_);
    // A tag of 0 belongs to no pass: its result is delivered but not counted. A result tagged with
    // another pass is dropped.
    if (tag != 0 && tag != pass_.load()) {
        return;
    }
    CountHandled(tag);
    OnSoftwareInfoBySoftverIdResult(found, row.softver_id, row.software_id, row.name, row.version,
                                    row.revision, row.summary, row.filesize, row.score, row.logourl,
                                    row.category_id, row.updatetime, row.property, row.systems);
}

void CSoftwareMgr::RegisterCommandSinksWithVersion(const storage::SoftwareWithVersionRow& row) {
    const int tag = PopTag(versionTags_);
    // Unlike the info result, only the current pass is accepted here, so a tag of 0 is dropped.
    if (tag != pass_.load()) {
        return;
    }
    CountHandled(tag);
    OnSoftwareWithVersionResult(row.softver_id, row.software_id, row.name, row.category_id,
                                row.getversion_type, row.getversion_path, row.getversion_key,
                                row.getversion_extract, row.getversion_format, row.getversion_verb,
                                row.summary, row.logourl, row.score, row.priority);
}

void CSoftwareMgr::OnCatalogueCommandFailed(std::uint32_t statementId, HRESULT hr) {
    // Each failure pops the same tag queue its success would have popped, so later results stay
    // paired with their tags. The failure is also counted, so the detection thread's completion
    // test can still come true.
    switch (statementId) {
        case 12: {
            const int tag = PopTag(listTags_);
            NoteQueryFailure(tag, hr);
            CountDelivered(tag);
            break;
        }
        case 15: {
            const int tag = PopTag(infoTags_);
            NoteQueryFailure(tag, hr);
            CountHandled(tag);
            break;
        }
        case 41: {
            const int tag = PopTag(versionTags_);
            NoteQueryFailure(tag, hr);
            CountHandled(tag);
            break;
        }
        case 17:
            // The positive check keeps the counter from going below zero when no load is pending.
            if (pendingRuleLoads_ > 0 && --pendingRuleLoads_ == 0) {
                // The rules of the last load cannot be read: the detection ends here, and its
                // listeners hear why instead of waiting for it.
                installedEvents_.Fire(1, static_cast<int>(hr));
            }
            break;
        default:
            break;
    }
}

void CSoftwareMgr::StartWorkerThreads() {
    // Only the last pending load starts threads; an earlier delivery drops its rows.
    if (pendingRuleLoads_ > 0 && --pendingRuleLoads_ > 0) {
        // A later load follows with the same rules: these rows are not this pass's.
        Lock guard(listsLock_);
        softwareRules_.clear();
        return;
    }
    StopDetection();
    // A missing stop event or a signalled one both mean the manager is closing.
    if (!stopEvent_ || WaitForSingleObject(stopEvent_.get(), 0) != WAIT_TIMEOUT) {
        // The manager is closing (its stop waits for no pass begun after it): the rule load
        // that completes while the queues stop starts none.
        Lock guard(listsLock_);
        softwareRules_.clear();
        return;
    }
    // These counters form the balance of taken against handled software that the detection thread
    // waits on. They are reset before either thread starts.
    taken_ = 0;
    handled_ = 0;
    {
        Lock guard(listsLock_);
        scanDone_ = false;
    }
    // StopDetection has just set this event, so it is reset here; otherwise the new threads would
    // stop at once.
    ResetEvent(detectStop_.get());
    scanThread_.reset(CreateThread(nullptr, 0, &CSoftwareMgr::ScanThreadStart, this, 0, nullptr));
    if (!scanThread_) {
        // Without the scan the pass ends at once: every installed program goes unmatched.
        Lock guard(listsLock_);
        softwareRules_.clear();
        scanDone_ = true;
    }
    // The detection thread starts even without the scan, and then ends the pass as soon as its
    // lists are empty.
    detectThread_.reset(
        CreateThread(nullptr, 0, &CSoftwareMgr::DetectThreadStart, this, 0, nullptr));
}

// Threads

DWORD WINAPI CSoftwareMgr::ScanThreadStart(LPVOID self) {
    static_cast<CSoftwareMgr*>(self)->ScanAllSoftware();
    return 0;
}

DWORD WINAPI CSoftwareMgr::DetectThreadStart(LPVOID self) {
    static_cast<CSoftwareMgr*>(self)->DetectThreadProc();
    return 0;
}

void CSoftwareMgr::StopDetection() {
    if (detectStop_) {
        SetEvent(detectStop_.get());
    }
    // The scan thread is stopped first, then the detection thread.
    for (platform::unique_handle* thread : {&scanThread_, &detectThread_}) {
        if (!*thread) {
            continue;
        }
        // Each step of the threads checks the stop between library calls; a probe of the
        // registry or a file ends by itself, so after the designed wait the thread is waited
        // out rather than left running on the stores it reads.
        if (WaitForSingleObject(thread->get(), timings_.stopWaitMs) != WAIT_OBJECT_0) {
            WaitForSingleObject(thread->get(), INFINITE);
        }
        thread->reset();
    }
}

void CSoftwareMgr::ScanAllSoftware() {
    ThreadCom com;
    // Read once at the start; every message posted carries this value, so the window can drop
    // messages from a replaced pass.
    const int pass = pass_.load();
    std::map<int, std::vector<Kelvane::tagSoftwareExp>> bySoftware;
    {
        Lock guard(listsLock_);
        detectionResults_.clear();
        for (const Kelvane::tagSoftwareExp& rule : softwareRules_) {
            // Rules with a software id of 0 are skipped.
            if (rule.software_id != 0) {
                bySoftware[rule.software_id].push_back(rule);
            }
        }
    }
    for (const auto& [softwareId, rules] : bySoftware) {
        // The wait also paces the scan: scanStepMs passes between programs unless a stop arrives
        // first.
        if (WaitForSingleObject(detectStop_.get(), timings_.scanStepMs) != WAIT_TIMEOUT) {
            // Stopped: the rules stay, so that no completion follows.
            return;
        }
        std::map<int, std::vector<const Kelvane::tagSoftwareExp*>> groups;
        for (const Kelvane::tagSoftwareExp& rule : rules) {
            groups[rule.group].push_back(&rule);
        }
        for (const auto& [group, members] : groups) {
            RuleMatch match;
            if (!ScanGroupHolds(members, match)) {
                continue;
            }
            {
                Lock guard(listsLock_);
                // Only the first group that holds is recorded and posted; the break skips the
                // rest. passFound_ is the count of found programs that the detection thread
                // matches against the delivered lists.
                detectionResults_[softwareId] = match.Record();
                ++passFound_;
            }
            PostMessageW(window_.Handle(), kSoftMgrLoadSoftverExpBySoftwareId,
                         static_cast<WPARAM>(softwareId), static_cast<LPARAM>(pass));
            break;
        }
    }
    // Clearing the rules and setting scanDone_ under one lock lets the detection thread see both
    // change together, since completion needs both.
    Lock guard(listsLock_);
    softwareRules_.clear();
    scanDone_ = true;
}

void CSoftwareMgr::DetectThreadProc() {
    ThreadCom com;
    const int pass = pass_.load();
    // Each turn starts with a pollMs wait, and the loop ends as soon as the stop is signalled.
    while (WaitForSingleObject(detectStop_.get(), timings_.pollMs) == WAIT_TIMEOUT) {
        bool took = false;
        int softwareId = 0;
        SoftwareRecordList rows;
        bool complete = false;
        {
            Lock guard(listsLock_);
            if (!installedLists_.empty()) {
                auto first = installedLists_.begin();
                softwareId = first->first;
                rows = std::move(first->second);
                installedLists_.erase(first);
                took = true;
            } else {
                // Every software found has had its rows handed over, the scan has gone
                // through every software, and every software taken has had its answer.
                complete = InstalledListCompletions().load() == passFound_ && scanDone_ &&
                           softwareRules_.empty() && taken_.load() == handled_.load();
            }
        }
        // With passFound_ at 3, completion needs 3 delivered lists, counting failed ones through
        // CountDelivered, and taken_ equal to handled_.
        if (took) {
            // Entries with a non-positive id are removed but neither detected nor counted.
            if (softwareId > 0) {
                ++taken_;
                DetectVersionList(softwareId, std::move(rows));
            }
            WaitForSingleObject(detectStop_.get(), timings_.afterItemMs);
            continue;
        }
        if (complete) {
            // The thread returns after posting, so a pass posts at most one completion.
            PostMessageW(window_.Handle(), kSoftMgrQuerySoftwareInfo, 0, static_cast<LPARAM>(pass));
            return;
        }
        WaitForSingleObject(detectStop_.get(), timings_.idleMs);
    }
}

void CSoftwareMgr::DetectVersionList(int softwareId, std::vector<SoftwareRecord> rows) {
    // Versions are tried in ascending id order, and the first version whose rows all hold wins.
    std::map<int, std::vector<const SoftwareRecord*>> versions;
    for (const SoftwareRecord& row : rows) {
        versions[row.softverid].push_back(&row);
    }
    const int pass = pass_.load();
    for (const auto& [softverId, members] : versions) {
        RuleMatch match;
        const bool holds =
            std::all_of(members.begin(), members.end(),
                        [&](const SoftwareRecord* row) { return RowHolds(*row, 0, 0, match); });
        if (!holds) {
            continue;
        }
        {
            Lock guard(listsLock_);
            pendingSoftverIds_.push_back(softverId);
            // This link lets OnSoftwareInfoBySoftverIdResult find the uninstall entry recorded for
            // the software.
            versionToSoftware_.emplace(softverId, softwareId);
        }
        PostMessageW(window_.Handle(), kSoftMgrQuerySoftwareInfoBySoftverId,
                     static_cast<WPARAM>(softverId), static_cast<LPARAM>(pass));
        return;
    }
    // When no version holds, the window is asked for the software with its version rules, so that
    // a default version can be read.
    PostMessageW(window_.Handle(), kSoftMgrQuerySoftwareWithVersion,
                 static_cast<WPARAM>(softwareId), static_cast<LPARAM>(pass));
}

// Checks

int CSoftwareMgr::CheckVersionInstalled(int softverId, std::vector<SoftwareRecord> rows,
                                        int readRegistry) {
    RuleMatch match;
    // When the rows hold, the version is queued and the window is posted readRegistry as lParam,
    // not a pass number.
    if (!GroupsHold(rows, readRegistry, match)) {
        return 0;
    }
    {
        Lock guard(listsLock_);
        pendingSoftverIds_.push_back(softverId);
    }
    PostMessageW(window_.Handle(), kSoftMgrLoadSoftwareExpBySoftverId,
                 static_cast<WPARAM>(softverId), static_cast<LPARAM>(readRegistry));
    return 1;
}

int CSoftwareMgr::VersionRowsHold(const std::vector<SoftwareRecord>& rows, int readRegistry) {
    RuleMatch match;
    // Empty rows give 0 without any check.
    return !rows.empty() && GroupsHold(rows, readRegistry, match) ? 1 : 0;
}

void CSoftwareMgr::CheckSoftwareRulesForVersion(int softverId,
                                                std::vector<Kelvane::tagSoftwareExp> rules,
                                                int readRegistry) {
    RuleMatch match;
    // The result is stored under the first rule's software id. The message carries lParam 0, which
    // PassOfMessage treats as belonging to no pass.
    if (rules.empty() || !GroupsHold(rules, readRegistry, match)) {
        return;
    }
    {
        Lock guard(listsLock_);
        detectionResults_[rules.front().software_id] = match.Record();
    }
    PostMessageW(window_.Handle(), kSoftMgrQuerySoftwareInfoBySoftverId,
                 static_cast<WPARAM>(softverId), 0);
}

int CSoftwareMgr::IsSoftwareInstalled(const std::vector<Kelvane::tagSoftwareExp>& rules) {
    RuleMatch match;
    return GroupsHold(rules, 0, match) ? 1 : 0;
}

// Results on the user-interface thread

int CSoftwareMgr::PassOfMessage(LPARAM lParam) const {
    // With pass_ at 5, lParam 5 gives 5, lParam 4 gives -1, and 0 gives 0.
    if (lParam == 0) {
        return 0;
    }
    return static_cast<int>(lParam) == pass_.load() ? static_cast<int>(lParam) : -1;
}

int CSoftwareMgr::PopTag(std::deque<int>& tags) const {
    if (tags.empty()) {
        // An empty queue gives the current pass, so an untagged result counts for the current
        // pass.
        return pass_.load();
    }
    const int tag = tags.front();
    tags.pop_front();
    return tag;
}

void CSoftwareMgr::CountHandled(int tag) {
    if (tag != 0 && tag == pass_.load()) {
        ++handled_;
    }
}

void CSoftwareMgr::NoteQueryFailure(int tag, HRESULT hr) {
    // Only the first failure of the current pass is kept. A code that is not a failure is recorded
    // as E_FAIL.
    if (tag != 0 && tag == pass_.load() && SUCCEEDED(passFailure_)) {
        passFailure_ = FAILED(hr) ? hr : E_FAIL;
    }
}

void CSoftwareMgr::CountDelivered(int tag) {
    if (tag == pass_.load()) {
        Lock guard(listsLock_);
        // Locked because the detection thread reads this count together with passFound_.
        ++InstalledListCompletions();
    }
}

std::wstring CSoftwareMgr::CategoryName(int categoryId) const {
    // A linear search of the cached categories; an unknown id gives an empty name.
    for (const CategoryEntry& entry : categoryCache_) {
        if (static_cast<int>(entry.id) == categoryId) {
            return entry.name;
        }
    }
    return std::wstring();
}

std::map<int, DetectionResultRecord> CSoftwareMgr::DetectionResults() {
    Lock guard(listsLock_);
    // A copy is returned under the lock, so callers read it without holding the lock.
    return detectionResults_;
}

std::vector<int> CSoftwareMgr::PendingSoftverIds() {
    Lock guard(listsLock_);
    return pendingSoftverIds_;
}

void CSoftwareMgr::OnSoftwareInfoBySoftverIdResult(
    int found, int softverId, int softwareId, std::wstring name, std::wstring version,
    std::wstring versionInfo, std::wstring summary, long long size, double score,
    std::wstring logoUrl, int categoryId, std::wstring updateTime, int property, int systems) {
    if (found == 0 || softverId == 0) {
        return;
    }
    DetectionResultRecord result;
    {
        Lock guard(listsLock_);
        // The link exists only for versions that DetectVersionList found. Other versions fall back
        // to the catalogue name and empty uninstall fields.
        const auto software = versionToSoftware_.find(softverId);
        if (software != versionToSoftware_.end()) {
            const auto found_result = detectionResults_.find(software->second);
            if (found_result != detectionResults_.end()) {
                result = found_result->second;
            }
        }
    }
    InstalledSoftwareEvent record;
    // The uninstall entry's display name is preferred; when both names are empty, no event is
    // raised.
    record.name = !result.display_name.empty() ? result.display_name : name;
    if (record.name.empty()) {
        return;
    }
    record.versionMatched = 1;
    record.softverId = softverId;
    record.softwareId = softwareId;
    record.version = std::move(version);
    record.versionInfo = std::move(versionInfo);
    record.summary = std::move(summary);
    // Only the low 32 bits of the size are kept: 5,000,000,000 becomes 705,032,704.
    record.sizeLow = static_cast<int>(static_cast<std::uint32_t>(size));
    record.score = score;
    record.logoUrl = std::move(logoUrl);
    record.categoryName = CategoryName(categoryId);
    record.uninstallCommand = result.uninstall_command;
    record.installDate = result.install_date;
    record.keyPath = result.uninstall_key_path;
    record.updateTime = std::move(updateTime);
    record.property = property;
    record.systems = systems;
    FireInstalledSoftware(record);
}

void CSoftwareMgr::OnSoftwareWithVersionResult(int softverId, int softwareId, std::wstring name,
                                               int categoryId, std::wstring versionType,
                                               std::wstring versionPath, std::wstring versionKey,
                                               std::wstring versionExtract,
                                               std::wstring versionFormat, std::wstring versionVerb,
                                               std::wstring summary, std::wstring logoUrl,
                                               double score, int /*priority*/) {
    if (softverId == 0 || softwareId == 0) {
        return;
    }
    DetectionResultRecord result;
    {
        Lock guard(listsLock_);
        const auto found = detectionResults_.find(softwareId);
        if (found != detectionResults_.end()) {
            result = found->second;
        }
    }
    InstalledSoftwareEvent record;
    // The version is read from the machine through the catalogue's version rules and the uninstall
    // key path found. Unlike the by-version result, versionMatched is not set.
    record.version =
        GetSoftwareDefaultVersion(versionType, versionPath, versionKey, versionExtract,
                                  versionFormat, versionVerb, result.uninstall_key_path);
    record.name = !result.display_name.empty() ? result.display_name : name;
    record.softverId = softverId;
    record.softwareId = softwareId;
    record.summary = std::move(summary);
    record.score = score;
    record.logoUrl = std::move(logoUrl);
    record.categoryName = CategoryName(categoryId);
    record.uninstallCommand = result.uninstall_command;
    record.installDate = result.install_date;
    record.keyPath = result.uninstall_key_path;
    FireInstalledSoftware(record);
}

int CSoftwareMgr::FireInstalledSoftware(const InstalledSoftwareEvent& r) {
    // Event code 0 reports one program; code 1 marks the end of the detection, with a count or a
    // failure.
    installedEvents_.Fire(0, r.first, r.versionMatched, r.softverId, r.softwareId, r.name,
                          r.version, r.versionInfo, r.summary, r.sizeLow, r.score, r.logoUrl,
                          r.categoryName, r.uninstallCommand, r.installDate, r.keyPath,
                          r.updateTime, r.property, r.systems);
    return 1;
}

LRESULT CSoftwareMgr::OnQuerySoftwareInfo(LPARAM lParam) {
    // lParam 0 belongs to no pass and is accepted.
    if (PassOfMessage(lParam) < 0) {
        // The completion of a pass that a later load replaced.
        return 0;
    }
    // Set before the failure check, so the list counts as delivered even when the pass failed.
    installedListDelivered_ = true;
    if (FAILED(passFailure_)) {
        // A query of the pass failed: what was found is not the whole answer, and the
        // listeners hear why in place of the count.
        installedEvents_.Fire(1, static_cast<int>(passFailure_));
        return 0;
    }
    CLocalSoftMgr* library = CLocalSoftMgr::GetInstance();
    const std::vector<CLocalSoft*> unknown =
        library != nullptr ? library->GetUnParseSoftwareInfo() : std::vector<CLocalSoft*>();
    // With no unknown programs, the detection ends with a count of 0.
    if (unknown.empty()) {
        installedEvents_.Fire(1, 0);
        return 0;
    }
    std::vector<platform::com_ptr<IInstalledSoftwareRecord>> records;
    for (const CLocalSoft* soft : unknown) {
        if (soft == nullptr) {
            continue;
        }
        IInstalledSoftwareRecord* created = nullptr;
        // On failure, the records already built are discarded and no list is delivered.
        if (FAILED(CreateInstalledSoftwareRecordObject(&created)) || created == nullptr) {
            // The listeners still hear that the detection ended, and why.
            installedEvents_.Fire(1, static_cast<int>(E_OUTOFMEMORY));
            return 0;
        }
        platform::com_ptr<IInstalledSoftwareRecord> record =
            platform::com_ptr<IInstalledSoftwareRecord>::adopt(created);
        // The same negative id is used as both the version id and the software id.
        const int id = NextUnknownId();
        record->PutSoftVerId(id);
        record->PutName(soft->displayName.c_str());
        record->PutVersion(soft->localVersion.c_str());
        record->PutVersionInfo(L"");
        record->PutSummary(kNoSummary);
        record->PutSize(0, 0);
        record->PutScore(kUnknownScore);
        record->PutLogoURL(L"");
        record->PutCategName(kOtherCategory);
        record->PutUpdateTime(kUnknownTime);
        record->PutUnInstallCmd(soft->uninstallString.c_str());
        record->PutInstallDate(soft->installDate.c_str());
        record->PutRegPath(soft->regPath.c_str());
        record->PutPorperty(0);
        record->PutSystems(0);
        record->PutSoftwareId(id);
        record->PutDisplayIconPath(soft->displayIcon.c_str());
        records.push_back(std::move(record));
    }
    // One final event carries the count and the array of records.
    installedEvents_.Fire(1, static_cast<int>(records.size()),
                          LuaRecordArray<CLuaInstalledSoftwareData>{records});
    return 0;
}
