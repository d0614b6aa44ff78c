// The symbols Halvex.dll exports: its plain functions and nothing of the libraries inside it.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tools/tests/support/halvex_library.h"

namespace {

// The names of the defined global symbols in the file's dynamic symbol table, without the
// toolchain's own (reserved names beginning with "__", and _init and _fini).
std::set<std::string> ExportedNames(const std::string& file) {
    std::set<std::string> names;
    // Input too short for a header gives an empty set, and every expected-name check below then
    // fails.
    if (file.size() < sizeof(Elf64_Ehdr)) {
        return names;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    // The file needs the ELF magic and the 64-bit class, and its whole section header table must
    // lie inside it.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_shoff + static_cast<std::uint64_t>(header.e_shnum) * sizeof(Elf64_Shdr) >
            file.size()) {
        return names;
    }
    // memcpy reads each header from the byte string without assuming any alignment.
    auto section = [&](std::size_t index) {
        Elf64_Shdr s;
        std::memcpy(&s, file.data() + header.e_shoff + index * sizeof(Elf64_Shdr), sizeof s);
        return s;
    };
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        // Only the dynamic symbol table is read; its sh_link names the string table, which must
        // exist and lie within the file.
        if (symbols.sh_type != SHT_DYNSYM || symbols.sh_link >= header.e_shnum ||
            symbols.sh_offset + symbols.sh_size > file.size()) {
            continue;
        }
        const Elf64_Shdr strings = section(symbols.sh_link);
        if (strings.sh_offset + strings.sh_size > file.size()) {
            continue;
        }
        for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= symbols.sh_size;
             at += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + symbols.sh_offset + at, sizeof symbol);
            const unsigned binding = ELF64_ST_BIND(symbol.st_info);
            // Undefined symbols, which are imports, are skipped, as are names outside the string
            // table and symbols that are neither global nor weak.
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name >= strings.sh_size ||
                (binding != STB_GLOBAL && binding != STB_WEAK)) {
                continue;
            }
            const char* start = file.data() + strings.sh_offset + symbol.st_name;
            // strnlen keeps a name without a terminator from running past the string table.
            const std::string name(start, strnlen(start, strings.sh_size - symbol.st_name));
            // Reserved names beginning with "__", and _init and _fini, come from the toolchain
            // rather than from the library's own code.
            if (name.rfind("__", 0) != 0 && name != "_init" && name != "_fini") {
                names.insert(name);
            }
        }
    }
    return names;
}

TEST(HalvexExports, OnlyThePlainFunctions) {
    const std::set<std::string> expected = {
        "EncodeBase64A",
        "DecodeBase64A",
        "EncodeBase64W",
        "DecodeBase64W",
        "IsChildFilePath",
        "ParseFileNameA",
        "CopyAndRenameFileW",
        "CopyAndRenameFileA",
        "GetUUID",
        "D3DInit",
        "D3DUninit",
        "D3DCreateScreenBitmap",
        "GetRoamingAppDataPathW",
        "GetRoamingAppDataPathA",
        "GetGaldrenInstallDirW",
        "GetGaldrenInstallDirA",
        "GetZUSoftTaskDBPathW",
        "GetZUSoftTaskDBPathA",
        "GetCorvixUserDataPathA",
        "GetCorvixUserDataPathW",
        "IsUACOS",
        "ClearDirA",
        "GetCorvixMainProcessId",
        "IsHwndInCorvixChildProcess",
        "GetCorvixChildProcessId",
        "GetTamsleyProcessId",
        "KillTamsleyProcess",
        "KillProcessByProcessId",
        "IsProcessExist",
        "KillProcess",
        "KillAllCorvixProcesses",
        "GetMacAddress",
        "OpenURLInIEA",
        "SilentOpenURLA",
    };
    const std::string file =
        halvex_test::ReadHostFile(std::string(VELMORA_PROGRAM_DIR) + "/Halvex.dll");
    // An empty result means the library file could not be read.
    ASSERT_FALSE(file.empty());
    const std::set<std::string> exported = ExportedNames(file);
    // Unexpected names are gathered into one string, so a single failure lists every extra export.
    std::string extra;
    for (const auto& name : exported) {
        if (expected.count(name) == 0) {
            extra += name + " ";
        }
    }
    EXPECT_EQ(extra, "");
    for (const auto& name : expected) {
        // Each expected name must be exported exactly once.
        EXPECT_EQ(exported.count(name), 1u) << name;
    }
}

}  // namespace
