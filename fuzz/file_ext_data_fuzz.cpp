// The opener's data files from arbitrary bytes: the file reads back as text mode reads it (each
// CR LF one LF, whatever the chunk boundaries), its pieces joined with their separators give the
// text again, and both loaders fill the store with keys and records the formats allow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fileext/file_ext_data_store.h"
#include "platform/testing/scoped_machine.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

std::string TextMode(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) {
            text.push_back(bytes[i]);
        }
    }
    return text;
}

// The pieces joined again: each but the last ended at a separator. The line separator is lost
// (LF or CR), so `lineEnds` compares with every CR made an LF.
void CheckJoin(const std::string& text, const std::vector<std::string>& pieces, bool lineEnds) {
    std::string joined;
    for (const std::string& piece : pieces) {
        joined += piece;
        joined += lineEnds ? "\n" : "$$$";
    }
    std::string expected = text;
    if (lineEnds) {
        std::replace(expected.begin(), expected.end(), '\r', '\n');
    }
    // The text ends either in the last piece or in a separator (no empty last piece).
    const std::string separator = lineEnds ? "\n" : "$$$";
    if (joined.size() == expected.size() + separator.size()) {
        joined.resize(expected.size());
    }
    Check(joined == expected);
    for (const std::string& piece : pieces) {
        Check((lineEnds ? piece.find_first_of("\r\n") : piece.find("$$$")) == std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::testing::ScopedMachine machine;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::ofstream(machine.DriveC() + "/data.txt", std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const char* path = "C:\\data.txt";

    std::string text;
    Check(ReadTextFile(path, text));
    Check(text == TextMode(bytes));

    CheckJoin(text, SplitPieces(text, true), true);
    CheckJoin(text, SplitPieces(text, false), false);

    FileExtDataStore store;
    Check(store.LoadFileExtData(path));
    std::string extension;
    std::vector<int> ids;
    for (const std::string& line : SplitPieces(text, true)) {
        if (!ParseFileExtLine(line, extension, ids)) {
            continue;
        }
        Check(!extension.empty() && extension == ToUpperAscii(extension));
        const std::vector<int>* list = store.GetOpenedSoftList("." + extension);
        Check(list != nullptr);
        for (int id : ids) {
            Check(std::count(list->begin(), list->end(), id) == 1);
        }
    }

    Check(store.LoadSoftInfoData(path));
    SoftInfoRecord info;
    for (const std::string& record : SplitPieces(text, false)) {
        if (ParseSoftInfoRecord(record, info)) {
            Check(info.name.find('\t') == std::string::npos);
            Check(store.GetSoftInfo(info.id) != nullptr);
        }
    }
    return 0;
}
