// What a category view reads from a task to filter and order it: the live values of the task
// and of its status details. Read on the thread that owns the view.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace download {

// The value that marks an absent category id or time.
inline constexpr std::uint32_t kNoCategory = 0xFFFFFFFFu;

class IViewTask {
  public:
    virtual ~IViewTask() = default;

    virtual std::int64_t GetTaskId() const = 0;
    virtual ULONG GetTaskStatus() const = 0;
    // kNoCategory for a task without a category.
    virtual std::uint32_t GetTaskCategoryId() const = 0;
    // True when the task has no category or its category's user name is empty.
    virtual bool IsInPublicCategory() const = 0;
    virtual std::int64_t GetRemovingToRecycleTime() const = 0;

    virtual std::wstring GetSavePath() const = 0;
    virtual std::wstring GetFileName() const = 0;
    virtual std::wstring GetDescription() const = 0;
    virtual std::uint64_t GetDownloadedSize() const = 0;
    virtual std::uint64_t GetTotalSendSize() const = 0;
    virtual std::uint64_t GetFileSize() const = 0;
    // Accumulated time plus the running period, in seconds.
    virtual std::uint64_t GetDownloadingSeconds() const = 0;
    virtual std::uint64_t GetCompletionTime() const = 0;

    // Status-detail values; 0 when the task has no such detail.
    virtual std::uint64_t GetReceiveSize() const = 0;
    virtual std::uint64_t GetSendSize() const = 0;
    virtual std::uint32_t GetDownloadSpeed() const = 0;
    virtual std::uint32_t GetUploadSpeed() const = 0;
    virtual std::uint64_t GetRemainderPeriod() const = 0;
    virtual std::uint32_t GetUsingResourceCount() const = 0;
    virtual std::uint32_t GetTotalResourceCount() const = 0;
};

// True when a removing-to-recycle time marks a task in the recycle bin: 0, -1 and
// 4294967295 all mean "not removed".
inline bool IsRecycleTimeSet(std::int64_t time) {
    return time != 0 && time != -1 && time != static_cast<std::int64_t>(0xFFFFFFFFu);
}

}  // namespace download
