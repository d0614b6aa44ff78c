// The records and their write commands are the storage layer's; this unit checks that the
// software manager's header stands on its own.
#include "softmgr/catalogue_records.h"
