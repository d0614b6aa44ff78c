// A task for view tests: every value a plain field.
#pragma once

#include "download/core/base/view_task.h"

namespace download::testing {

// Each getter returns its field unchanged and computes nothing. A test sets only the fields it
// cares about, and the code under test reads them back through IViewTask. Fields left alone keep
// the defaults below: for example, categoryId stays kNoCategory and publicCategory stays true.
struct FakeViewTask final : IViewTask {
    std::int64_t id = 0;
    ULONG status = 0;
    std::uint32_t categoryId = kNoCategory;
    bool publicCategory = true;
    std::int64_t recycleTime = 0;
    // name is what GetFileName returns.
    std::wstring savePath, name, description;
    // seconds backs GetDownloadingSeconds and completion backs GetCompletionTime; all five start
    // at zero.
    std::uint64_t downloaded = 0, totalSend = 0, fileSize = 0, seconds = 0, completion = 0;
    // remainder backs GetRemainderPeriod.
    std::uint64_t receive = 0, send = 0, remainder = 0;
    // usingCount and totalCount back GetUsingResourceCount and GetTotalResourceCount, and nothing
    // keeps usingCount at or below totalCount.
    std::uint32_t downloadSpeed = 0, uploadSpeed = 0, usingCount = 0, totalCount = 0;

    std::int64_t GetTaskId() const override { return id; }
    ULONG GetTaskStatus() const override { return status; }
    std::uint32_t GetTaskCategoryId() const override { return categoryId; }
    bool IsInPublicCategory() const override { return publicCategory; }
    std::int64_t GetRemovingToRecycleTime() const override { return recycleTime; }
    std::wstring GetSavePath() const override { return savePath; }
    std::wstring GetFileName() const override { return name; }
    std::wstring GetDescription() const override { return description; }
    std::uint64_t GetDownloadedSize() const override { return downloaded; }
    std::uint64_t GetTotalSendSize() const override { return totalSend; }
    std::uint64_t GetFileSize() const override { return fileSize; }
    std::uint64_t GetDownloadingSeconds() const override { return seconds; }
    std::uint64_t GetCompletionTime() const override { return completion; }
    std::uint64_t GetReceiveSize() const override { return receive; }
    std::uint64_t GetSendSize() const override { return send; }
    std::uint32_t GetDownloadSpeed() const override { return downloadSpeed; }
    std::uint32_t GetUploadSpeed() const override { return uploadSpeed; }
    std::uint64_t GetRemainderPeriod() const override { return remainder; }
    std::uint32_t GetUsingResourceCount() const override { return usingCount; }
    std::uint32_t GetTotalResourceCount() const override { return totalCount; }
};

}  // namespace download::testing
