// The catalogue build start mode's entry: its settings from the profile folder, and one build
// run whole with what it did (or why it failed) put in words.
#include "platform/win32.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/unzip_file.h"

namespace storage {

// Reads the Catalogue section of config.ini in the profile folder; an empty folder name gives the
// defaults. MaxEntryMB is in megabytes, so 64 becomes 64 << 20 = 67108864 bytes, and 0 keeps the
// default byte cap.
CatalogueBuildOptions ReadCatalogueBuildOptions(const std::wstring& profilesDir) {
    CatalogueBuildOptions options;
    if (profilesDir.empty()) {
        return options;
    }
    std::wstring settings = profilesDir;
    // The separator is added only when the folder does not already end in one.
    if (settings.back() != L'\\') {
        settings += L'\\';
    }
    settings += L"config.ini";
    const UINT megabytes =
        GetPrivateProfileIntW(L"Catalogue", L"MaxEntryMB",
                              static_cast<INT>(kDefaultMaxZipEntryBytes >> 20), settings.c_str());
    if (megabytes > 0) {
        options.maxEntryBytes = static_cast<std::uint64_t>(megabytes) << 20;
    }
    // Without the key, the option's own default stays.
    options.busyWaitMs = GetPrivateProfileIntW(
        L"Catalogue", L"BusyWaitMs", static_cast<INT>(options.busyWaitMs), settings.c_str());
    return options;
}

int RunCatalogueBuild(const std::wstring& dataDir, const std::string& key,
                      const std::wstring& zipPath, int version, std::wstring& message,
                      const CatalogueBuildOptions& options) {
    // Every step is called in turn. Steps after a failure, or after Open found no rebuild due,
    // return early, while DeleteImportedFiles still removes any work folder.
    CCatalogueDbBuilder builder(dataDir, key, options);
    const int ready = builder.Open(zipPath.c_str(), version);
    builder.ImportDirectory();
    builder.DeleteImportedFiles();
    builder.Finish();
    int result = 0;
    // 1 on failure; 0 when the catalogue was built or needed no rebuild.
    if (builder.Failed()) {
        message = L"Catalogue build failed: " + builder.Error() +
                  (builder.HadPrevious() ? L"; the previous catalogue is kept unchanged."
                                         : L"; no catalogue was written.");
        result = 1;
    } else {
        const CatalogueBuildSummary summary = builder.Summarize();
        const std::wstring counts = std::to_wstring(summary.categories) + L" categories, " +
                                    std::to_wstring(summary.programs) + L" programs, " +
                                    std::to_wstring(summary.versions) + L" versions";
        // ready is 0 when Open found a catalogue at least as new as `version`; the summary then
        // describes the file that was kept.
        if (ready != 0) {
            message = L"Catalogue built: " + counts + L" (data version " +
                      std::to_wstring(summary.dataVersion) + L").";
            if (!builder.DamagedCopy().empty()) {
                message +=
                    L" The previous catalogue could not be read; it was replaced and "
                    L"kept as " +
                    builder.DamagedCopy() + L".";
            }
        } else {
            message = L"Catalogue not rebuilt: its data version " +
                      std::to_wstring(summary.dataVersion) + L" is not older than " +
                      std::to_wstring(version) + L"; it holds " + counts + L".";
        }
    }
    // Releases the build lock and drops any unfinished new file now, rather than at destruction.
    builder.Close();
    return result;
}

}  // namespace storage
