// Test support: the names of the complete export files of a catalogue, in the order a full
// export lists them.
#pragma once

namespace storage::testing {

inline constexpr const char* kCompleteCatalogueFiles[] = {
    "insert_all_softall_category.txt",
    "insert_all_software.txt",
    "insert_all_software_version.txt",
    "insert_all_software_expression.txt",
    "insert_all_software_version_expression.txt",
    "insert_all_mustinstall_category.txt",
    "insert_all_mustinstall.txt",
    "update_frequecny_software.txt"};

}  // namespace storage::testing
