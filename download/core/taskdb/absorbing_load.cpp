/*
 * Lets a waiting load take in a later load of a kind it answers, marking that load absorbed so it
 * has nothing to run.
 */
#include "download/core/taskdb/absorbing_load.h"

namespace download {

BOOL AbsorbingLoad::IsKindOf(const GUID& iid) {
    return iid == KindId() || TaskDbBatch::IsKindOf(iid);
}

int AbsorbingLoad::IsSameAs(storage::Command* other) {
    // A load already absorbed absorbs nothing more, so each repeat is held by a single load.
    if (absorbed_ != 0) {
        return 0;
    }
    auto* load = dynamic_cast<AbsorbingLoad*>(other);
    if (load == nullptr || load == this || !IsKindOf(load->KindId())) {
        return 0;
    }
    absorbedLoads_.push_back(load);
    load->absorbed_ = 1;
    return 1;
}

}  // namespace download
