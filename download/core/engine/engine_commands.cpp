/*
 * Implements the engine-setting commands and the engine run steps. Each Create copies its
 * arguments into a new command through Build, so an allocation failure gives null, which
 * SubmitEngineSetting answers with E_FAIL before anything reaches the hub. When the hub's worker
 * executes a command, Execute loads the engine API and stores the result of the subclass's Run for
 * Succeeded to read on another thread. The free run steps load the engine API the same way and
 * turn an engine answer of 0 into 1 and any other answer into 0.
 */
#include "download/core/engine/engine_commands.h"

#include <new>

#include "download/core/engine/engine_api.h"

namespace download {
namespace {

// Allocates a command and lets `store` copy its values; null when either fails.
template <class T, class Store>
std::unique_ptr<T> Build(Store store) noexcept {
    // Only std::bad_alloc is caught; since the function is noexcept, any other exception from the
    // constructor or `store` would end the program through std::terminate.
    try {
        std::unique_ptr<T> command(new T());
        store(*command);
        return command;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Lets the Create methods accept a null text: it is stored as an empty wstring, so Run always
// hands the engine a valid c_str().
const wchar_t* OrEmpty(const wchar_t* text) {
    return text != nullptr ? text : L"";
}

}  // namespace

BOOL EngineSettingCommand::Execute() {
    EngineApi::Instance().Load();
    // The release store pairs with the acquire load in Succeeded, so the thread that sees the flag
    // also sees everything Run wrote.
    succeeded_.store(Run(), std::memory_order_release);
    // TRUE is returned even when Run failed; the outcome travels only through succeeded_.
    return TRUE;
}

std::unique_ptr<EngineStartCommand> EngineStartCommand::Create(
    const strathmere::StartParams* params) noexcept {
    return Build<EngineStartCommand>([&](EngineStartCommand& c) {
        if (params != nullptr) {
            c.params_ = *params;
        }
    });
}

bool EngineStartCommand::Run() {
    // Without start parameters (Create got null) the engine is initialised with null; otherwise it
    // gets the address of the copy held in params_, which lives as long as the command.
    return EngineInit(params_ ? &*params_ : nullptr) == 0;
}

std::unique_ptr<EngineStopCommand> EngineStopCommand::Create() noexcept {
    return Build<EngineStopCommand>([](EngineStopCommand&) {});
}

bool EngineStopCommand::Run() {
    // A stop before any start, or a second stop, skips uninit and still counts as a success.
    if (IsEngineInitialised()) {
        EngineUninit();
    }
    return true;
}

std::unique_ptr<EngineUploadLimitCommand> EngineUploadLimitCommand::Create(
    std::uint32_t a, std::uint32_t b) noexcept {
    return Build<EngineUploadLimitCommand>([&](EngineUploadLimitCommand& c) {
        c.a_ = a;
        c.b_ = b;
    });
}

bool EngineUploadLimitCommand::Run() {
    // The setter's answer is not checked, so this command always reports success.
    EngineSetUploadSpeedLimit(a_, b_);
    return true;
}

std::unique_ptr<EngineCancelSpeedLimitCommand> EngineCancelSpeedLimitCommand::Create() noexcept {
    return Build<EngineCancelSpeedLimitCommand>([](EngineCancelSpeedLimitCommand&) {});
}

bool EngineCancelSpeedLimitCommand::Run() {
    return EngineCancelSpeedLimit() == 0;
}

std::unique_ptr<EngineSpeedLimitCommand> EngineSpeedLimitCommand::Create(
    std::uint32_t bytesPerSecond) noexcept {
    return Build<EngineSpeedLimitCommand>(
        [&](EngineSpeedLimitCommand& c) { c.bytesPerSecond_ = bytesPerSecond; });
}

bool EngineSpeedLimitCommand::Run() {
    // Bytes per second become whole KiB by a right shift of 10: 1536 gives 1, 1023 gives 0.
    return EngineSetSpeedLimit(bytesPerSecond_ >> 10) == 0;
}

std::unique_ptr<EngineProductIdentifierCommand> EngineProductIdentifierCommand::Create(
    std::int32_t kind, const wchar_t* hostVersion, const wchar_t* identifier) noexcept {
    return Build<EngineProductIdentifierCommand>([&](EngineProductIdentifierCommand& c) {
        c.kind_ = kind;
        c.hostVersion_ = OrEmpty(hostVersion);
        c.identifier_ = OrEmpty(identifier);
    });
}

bool EngineProductIdentifierCommand::Run() {
    return EngineSetProductIdentifier(kind_, hostVersion_.c_str(), identifier_.c_str()) == 0;
}

std::unique_ptr<EngineVersionCommand> EngineVersionCommand::Create(
    const wchar_t* version) noexcept {
    return Build<EngineVersionCommand>(
        [&](EngineVersionCommand& c) { c.version_ = OrEmpty(version); });
}

bool EngineVersionCommand::Run() {
    return EngineSetGaldrenVersion(version_.c_str()) == 0;
}

std::unique_ptr<EngineProductFlagCommand> EngineProductFlagCommand::Create(
    std::uint32_t flag) noexcept {
    return Build<EngineProductFlagCommand>([&](EngineProductFlagCommand& c) { c.flag_ = flag; });
}

bool EngineProductFlagCommand::Run() {
    EngineSetProductFlag(flag_);
    return true;
}

std::unique_ptr<EngineListenPortCommand> EngineListenPortCommand::Create(
    std::uint16_t first, std::uint16_t second) noexcept {
    return Build<EngineListenPortCommand>([&](EngineListenPortCommand& c) {
        c.first_ = first;
        c.second_ = second;
    });
}

bool EngineListenPortCommand::Run() {
    return EngineSetListenPort(first_, second_) == 0;
}

std::unique_ptr<EngineLanguageCommand> EngineLanguageCommand::Create(
    const wchar_t* language) noexcept {
    return Build<EngineLanguageCommand>(
        [&](EngineLanguageCommand& c) { c.language_ = OrEmpty(language); });
}

bool EngineLanguageCommand::Run() {
    return EngineSetCurLanguage(language_.c_str()) == 0;
}

HRESULT SubmitEngineSetting(CommandHub& hub, std::unique_ptr<EngineSettingCommand> command) {
    // A failed Create passes null here, so callers may submit Create's result directly.
    if (command == nullptr) {
        return E_FAIL;
    }
    return hub.Submit(std::move(command));
}

int MovedFileNotice::Run() const {
    EngineApi::Instance().Load();
    return EngineNotifyHubMoved(oldPath.c_str(), newPath.c_str(), contentId.Bytes().data(),
                                value) == 0
               ? 1
               : 0;
}

int DataFileUpdate::Run() const {
    EngineApi::Instance().Load();
    return EngineUpdateDatafile(path.c_str(), url.c_str(), referenceUrl.c_str()) == 0 ? 1 : 0;
}

int RunEngineTaskStart(std::int32_t engineTaskId) {
    EngineApi::Instance().Load();
    return EngineStartTask(engineTaskId) == 0 ? 1 : 0;
}

}  // namespace download
