// The catalogue records of the software manager. The import records (one per catalogue table,
// with the row action of the import row) and the write command each of them turns into are the
// storage layer's, shared with the run-time import: storage/catalogue_records.h and
// storage/catalogue_record_writes.h. `SoftwareRecord` and `Kelvane::tagSoftwareExp` come from
// there too.
#pragma once

#include <string>

#include "storage/catalogue_record_writes.h"
#include "storage/catalogue_records.h"

// What the detection library reports for one detected catalogue software.
struct DetectionResultRecord {
    std::wstring display_name;
    std::wstring uninstall_command;
    std::wstring install_date;
    std::wstring uninstall_key_path;
};
