// The base of the task-database loads (the task load and the category load): a batch that,
// while it still waits in the task-database queue, absorbs a repeated load of its own kind,
// so that the repeat is queued and handed back but never run. User-interface thread, except
// Execute on the queue's worker.
#pragma once

#include <vector>

#include "download/core/taskdb/task_db_command.h"

namespace download {

// Kinds of the loads built on this base.
inline constexpr GUID kCategoryLoadKind = {
    0xFBEC5198, 0x80EC, 0x4856, {0xB7, 0x51, 0x59, 0xFB, 0x48, 0x1F, 0xA3, 0x86}};
inline constexpr GUID kTaskLoadKind = {
    0xE11C9018, 0xE2E2, 0x4FBB, {0x96, 0xD1, 0x5B, 0x09, 0xDD, 0x21, 0x52, 0x3E}};

class AbsorbingLoad : public TaskDbBatch {
  public:
    // Asked about waiting commands only (kCommandMatchAnywhere), compared with every held
    // command by the shared queue's rule (kCommandMatchAllHeld); the queue of this library
    // keeps the comparison to the waiting ones.
    static constexpr DWORD kFlags = storage::kCommandMatchAnywhere | storage::kCommandMatchAllHeld;

    using TaskDbBatch::TaskDbBatch;

    // The load's own type identifier.
    virtual const GUID& KindId() const = 0;

    DWORD GetFlags() override { return kFlags; }
    // Its own kind and the kinds of its bases.
    BOOL IsKindOf(const GUID& iid) override;
    // 1 after absorbing `other`: a load of a kind this one answers, while this one has not
    // been absorbed itself.
    int IsSameAs(storage::Command* other) override;
    // An absorbed load has nothing to run.
    BOOL IsDone() override { return absorbed_ ? TRUE : FALSE; }

    bool IsAbsorbed() const { return absorbed_ != 0; }
    // The loads this one absorbed, in submission order. Not owned: each is queued behind
    // this one and handed back after it.
    const std::vector<AbsorbingLoad*>& Absorbed() const { return absorbedLoads_; }

  private:
    int absorbed_ = 0;
    std::vector<AbsorbingLoad*> absorbedLoads_;
};

}  // namespace download
