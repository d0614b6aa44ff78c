// The import of a downloaded task: its rows are written only when its category is stored (or
// it names none), no task has its URL and no task being destroyed with its file is deleting
// the file it names; its caller waits for that
// outcome (within a deadline, an AwaitedBatch), so that the answer is what was stored.
#pragma once

#include "download/core/taskdb/awaited_batch.h"
#include "platform/errors.h"

namespace download {

// Answer of ImportDownloadedTask when a stored task has the URL already, or a task being
// destroyed with its file is deleting the file named: nothing is stored.
inline constexpr HRESULT kImportUrlTaken = static_cast<HRESULT>(0x84010041u);
// Answer of ImportDownloadedTask when the category id is neither -1 (none) nor a stored
// category (never made, or destroyed): nothing is stored. A category's "no such child".
inline constexpr HRESULT kImportNoCategory = static_cast<HRESULT>(0x8400001Cu);
// Answer of ImportDownloadedTask when the import could not begin within its deadline (what
// was queued ahead of it took too long): it is withdrawn and never stored.
inline constexpr HRESULT kImportNotRun = kBatchNotRun;

}  // namespace download
