// Engine-wide setting commands of the download manager and the small engine run steps. Each
// command is built on the user-interface thread with its values copied, submitted to the
// command hub and run on the engine queue's worker, one after another in submission order;
// its run binds the engine first and fails without calling it when it cannot be bound.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "download/core/base/content_id.h"
#include "download/core/taskdb/command_hub.h"
#include "strathmere.h"

namespace download {

// Base of the engine-setting commands: answers its own class identifier besides the engine
// queue's; its outcome is read on the user-interface thread once it has been processed.
class EngineSettingCommand : public EngineCommand {
  public:
    BOOL IsKindOf(const GUID& iid) override {
        return iid == ClassId() || EngineCommand::IsKindOf(iid);
    }
    HRESULT OnProcessed(HRESULT /*hr*/) override { return S_OK; }
    // Worker thread: binds the engine when needed, then runs the setting's step.
    BOOL Execute() override;
    // Whether the run step succeeded.
    bool Succeeded() const { return succeeded_.load(std::memory_order_acquire); }

    virtual const GUID& ClassId() const = 0;

  protected:
    virtual bool Run() = 0;

  private:
    std::atomic<bool> succeeded_{false};
};

// init (start parameters or none); success when it answers 0.
class EngineStartCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0x1C2A1298, 0xDE4E, 0x410A, {0xB1, 0x25, 0xAA, 0x59, 0x2F, 0x05, 0x7E, 0xD2}};
    // Null when it cannot be built.
    static std::unique_ptr<EngineStartCommand> Create(
        const strathmere::StartParams* params = nullptr) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::optional<strathmere::StartParams> params_;
};

// uninit, only once the engine has been started; always a success.
class EngineStopCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xFEBF6A39, 0x5FFB, 0x4337, {0x9A, 0x4B, 0xCC, 0x75, 0x7A, 0x2E, 0xEA, 0xAF}};
    static std::unique_ptr<EngineStopCommand> Create() noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;
};

// The upload limits (a, b) reach the engine as (b, a); always a success.
class EngineUploadLimitCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0x52F2B169, 0x50AF, 0x4C1A, {0xA9, 0xAD, 0x55, 0xA2, 0x40, 0xCD, 0x83, 0xEF}};
    static std::unique_ptr<EngineUploadLimitCommand> Create(std::uint32_t a,
                                                            std::uint32_t b) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
};

// cancel_speed_limit (a download limit of all ones).
class EngineCancelSpeedLimitCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xE8092BBE, 0xC027, 0x4574, {0x96, 0x84, 0x1B, 0x91, 0x91, 0x49, 0x84, 0x53}};
    static std::unique_ptr<EngineCancelSpeedLimitCommand> Create() noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;
};

// set_speed_limit in whole KiB per second, rounded down.
class EngineSpeedLimitCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0x0C18AC0B, 0xCDC4, 0x4D74, {0xB1, 0xB4, 0x12, 0x87, 0x7E, 0x8A, 0x0D, 0x2E}};
    static std::unique_ptr<EngineSpeedLimitCommand> Create(std::uint32_t bytesPerSecond) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::uint32_t bytesPerSecond_ = 0;
};

// set_product_identifier: kind 0 for a partner id, -1 for a plug-in id.
class EngineProductIdentifierCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xCFD3D12D, 0x1C1C, 0x45D6, {0xA3, 0xDB, 0x6C, 0x82, 0x4D, 0x7B, 0xD9, 0xCF}};
    static constexpr std::int32_t kPartnerId = 0;
    static constexpr std::int32_t kPluginId = -1;
    // A null text is the empty text.
    static std::unique_ptr<EngineProductIdentifierCommand> Create(
        std::int32_t kind, const wchar_t* hostVersion, const wchar_t* identifier) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::int32_t kind_ = 0;
    std::wstring hostVersion_;
    std::wstring identifier_;
};

// set_galdren_version with the product version.
class EngineVersionCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xA78E218C, 0x38E9, 0x4E81, {0xAE, 0xA4, 0x54, 0xED, 0x26, 0x31, 0x01, 0x0D}};
    static std::unique_ptr<EngineVersionCommand> Create(const wchar_t* version) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::wstring version_;
};

// set_product_flag; always a success.
class EngineProductFlagCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0x458004AB, 0x6148, 0x4A05, {0xA3, 0x58, 0x0B, 0x70, 0x3B, 0x86, 0x1B, 0x58}};
    static std::unique_ptr<EngineProductFlagCommand> Create(std::uint32_t flag) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::uint32_t flag_ = 0;
};

// set_listen_port with the two ports.
class EngineListenPortCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xA5480481, 0xA219, 0x46AE, {0x8A, 0x1D, 0x18, 0x10, 0x49, 0x9D, 0x20, 0x7E}};
    static std::unique_ptr<EngineListenPortCommand> Create(std::uint16_t first,
                                                           std::uint16_t second) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::uint16_t first_ = 0;
    std::uint16_t second_ = 0;
};

// set_cur_language with the language text.
class EngineLanguageCommand final : public EngineSettingCommand {
  public:
    static constexpr GUID kClassId = {
        0xE9375F44, 0xC54A, 0x4A4F, {0x86, 0xD5, 0x30, 0x64, 0x82, 0x2C, 0xDB, 0x78}};
    static std::unique_ptr<EngineLanguageCommand> Create(const wchar_t* language) noexcept;
    const GUID& ClassId() const override { return kClassId; }

  protected:
    bool Run() override;

  private:
    std::wstring language_;
};

// Submits a built command; E_FAIL when it could not be built (null), else the hub's answer.
HRESULT SubmitEngineSetting(CommandHub& hub, std::unique_ptr<EngineSettingCommand> command);

// Run steps of engine commands (engine queue's worker): each binds the engine when needed
// and gives 1 when the engine answers 0, else 0 (also when it cannot be called).

// notify_hub_moved with the two paths, the content id and the value.
struct MovedFileNotice {
    std::wstring oldPath;
    std::wstring newPath;
    ContentId contentId;  // zero when none was given
    std::uint32_t value = 0;

    int Run() const;
};

// update_datafile with the full file path, the URL and the reference URL.
struct DataFileUpdate {
    std::wstring path;
    std::wstring url;
    std::wstring referenceUrl;

    int Run() const;
};

// start_task of an engine task.
int RunEngineTaskStart(std::int32_t engineTaskId);

}  // namespace download
