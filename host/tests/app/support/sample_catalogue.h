// Test support: the sample catalogue's export files zipped and built into an installed
// Kelvane.exe, the console package as shipped, and the leak suppression that programs reading
// the catalogue need. Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "storage/import/tests/complete_files.h"
#include "storage/import/tests/zip_writer.h"
#include "tests/support/kelvane_install.h"

namespace kelvane_test {

// The whole content of a host file ("" where it cannot be read).
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The cipher library keeps per-thread random state of the catalogue's worker that it does not
// free at exit: suppressed for the programs the test starts; their own leaks are still reported.
inline void SuppressCipherLeaks(const platform::testing::ScopedMachine& machine) {
    const std::string suppressions = machine.Folder() + "/lsan.supp";
    std::ofstream(suppressions) << "leak:libcrypto.so\n";
    setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
}

// The complete export files of the sample catalogue in samples/catalogue/<folder>, as zip
// entries.
inline storage::testing::ZipEntries SampleCatalogueFiles(const std::string& folder) {
    storage::testing::ZipEntries entries;
    for (const char* name : storage::testing::kCompleteCatalogueFiles) {
        entries.emplace_back(name, ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                            "/samples/catalogue/" + folder + "/" + name));
    }
    return entries;
}

// Builds the sample catalogue into the install through the database-build mode (from
// C:\catalogue.zip).
inline void BuildSampleCatalogue(const KelvaneInstall& install) {
    ASSERT_TRUE(storage::testing::WriteZip(L"C:\\catalogue.zip", SampleCatalogueFiles("build")));
    ASSERT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"), 0);
}

// The console package as shipped, writing to the test's output file.
inline std::string ConsolePackage() {
    return "io.output(os.getenv('VELMORA_TEST_OUT'))\n" +
           ReadFile(std::string(VELMORA_SOURCE_DIR) + "/packages/Kelvane/onload.lua");
}

}  // namespace kelvane_test
