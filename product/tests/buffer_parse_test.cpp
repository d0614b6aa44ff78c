// Tab-separated data files: the native parser and the Lua object that reads a file of the
// virtual file system into a table.
#include "product/buffer_parse.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/scoped_machine.h"
#include "zufs.h"

namespace {

// Renders records as bracketed groups with fields joined by bars, so [a|b][] is a two-field record
// followed by an empty one. Zero characters inside fields survive because std::wstring keeps them.
std::wstring Join(const std::vector<CBufferParse::Record>& records) {
    std::wstring text;
    for (const auto& record : records) {
        text += L"[";
        for (std::size_t i = 0; i < record.size(); ++i) {
            text += (i > 0 ? L"|" : L"") + record[i];
        }
        text += L"]";
    }
    return text;
}

// Only records ended by a line feed are kept, so text after the last line feed yields nothing. A
// 1500-byte field is cut to its first 1023 bytes, and every case expects Parse to return 1.
TEST(BufferParse, SplitsRecordsAndFields) {
    const std::string longField(1500, 'x');
    const struct {
        const char* what;
        std::string bytes;
        std::wstring records;
    } cases[] = {
        {"two fields, no final line feed", "a\tb", L""},
        {"unterminated last record dropped", "a\tb\nc\td", L"[a|b]"},
        {"two line feeds", "\n\n", L"[][]"},
        {"empty fields", "\t\t\n", L"[||]"},
        {"CR LF keeps the carriage return", "a\tb\r\nc\r\n", L"[a|b\r][c\r]"},
        {"zero bytes belong to the field", std::string("a\0b\n", 4), std::wstring(L"[a\0b]", 5)},
        {"UTF-8 fields", "\xc3\xa9t\xc3\xa9\t\xe4\xb8\xad\n", L"[\u00e9t\u00e9|\u4e2d]"},
        {"over-long field keeps 1023 bytes", longField + "\tz\n",
         L"[" + std::wstring(1023, L'x') + L"|z]"},
    };
    // A fresh parser for each case, because Parse appends to the records it already holds.
    for (const auto& c : cases) {
        CBufferParse parser;
        EXPECT_EQ(parser.Parse(c.bytes.data(), c.bytes.size()), 1) << c.what;
        EXPECT_EQ(Join(parser.Records()), c.records) << c.what;
    }

    CBufferParse parser;
    // A null buffer or a zero length is refused with 0, and an empty parser has no section 0.
    EXPECT_EQ(parser.Parse(nullptr, 3), 0);
    EXPECT_EQ(parser.Parse("a\n", 0), 0);
    CBufferParse::Record record;
    EXPECT_EQ(parser.GetSection(0, record), 0);
    // Parse appends; GetSection copies by zero-based index; Clear empties.
    parser.Parse("a\n", 2);
    parser.Parse("b\tc\n", 4);
    // After the two calls the records are [a] at index 0 and [b|c] at index 1. Index 1 succeeds,
    // and index 2, one past the end, gives 0.
    EXPECT_EQ(parser.GetSection(1, record), 1);
    EXPECT_EQ(record, (CBufferParse::Record{L"b", L"c"}));
    EXPECT_EQ(parser.GetSection(2, record), 0);
    EXPECT_EQ(parser.Clear(), 1);
    EXPECT_EQ(parser.GetSection(0, record), 0);
}

class BufferParseLua : public LuaFixture {
  protected:
    // Initializes the file system before registering the class, then keeps the object in the Lua
    // global parse, which every call string below uses.
    void SetUp() override {
        LuaFixture::SetUp();
        ZUFS_Init();
        CBufferParse::Register(env_);
        ASSERT_TRUE(Run("parse = ZUGetObject('Velmora.Software.BufferParse.Obj')"));
    }
    void Write(const std::string& name, const std::string& bytes) {
        // Writes raw bytes into the machine's drive C folder, so a Lua path such as C:\\data.txt
        // reaches the file.
        std::ofstream(machine.DriveC() + "/" + name, std::ios::binary) << bytes;
    }
    // The table as text: records in braces, fields with their Lua type.
    std::string Show(const char* call) {
        // The chunk leaves its result in the global shown. Each field is its Lua type's first
        // letter, a colon and its text, so the number 1 and the string 2 give {n:1,s:2}, and a nil
        // table gives nil.
        const std::string text = std::string(R"(
            local t = )") + call +
                                 R"(
            if t == nil then shown = 'nil' return end
            local out = {}
            for i, record in ipairs(t) do
                local fields = {}
                for j, f in ipairs(record) do fields[j] = type(f):sub(1, 1) .. ':' .. tostring(f) end
                out[i] = '{' .. table.concat(fields, ',') .. '}'
            end
            shown = table.concat(out))";
        EXPECT_TRUE(Run(text.c_str())) << call;
        return GlobalText("shown");
    }
    platform::testing::ScopedMachine machine;
};

// Types apply by position and only the exact string int makes a field a number, so 'Int', 'INT', 5
// or {} leave strings. By the mixed cases, 12abc reads as 12, xyz as 0 and " 4.5e1" as 45. A
// folder, a FIFO or a missing file gives an empty table, while a non-string path gives nil.
TEST_F(BufferParseLua, FieldsOfTypeIntBecomeNumbers) {
    Write("data.txt", "1\t2\n3\n");
    Write("mixed.txt", "12abc\txyz\t 4.5e1\tq\n");
    Write("empty.txt", "");
    Write("unterminated.txt", "a\tb");
    std::filesystem::create_directories(machine.DriveC() + "/folder");
    ASSERT_EQ(mkfifo((machine.DriveC() + "/fifo").c_str(), 0600), 0);
    const struct {
        const char* call;
        const char* shown;
    } cases[] = {
        {"parse:GetTableFromFile('C:\\\\data.txt', {'int'})", "{n:1,s:2}{n:3}"},
        {"parse:GetTableFromFile('C:\\\\data.txt')", "{s:1,s:2}{s:3}"},
        {"parse:GetTableFromFile('C:\\\\data.txt', {'Int', 'INT'})", "{s:1,s:2}{s:3}"},
        {"parse:GetTableFromFile('C:\\\\mixed.txt', {'int', 'int', 'int', {}})",
         "{n:12,n:0,n:45,s:q}"},
        {"parse:GetTableFromFile('C:\\\\mixed.txt', {'string', 5, 'int'})",
         "{s:12abc,s:xyz,n:45,s:q}"},
        {"parse:GetTableFromFile('C:\\\\unterminated.txt')", ""},
        {"parse:GetTableFromFile('C:\\\\empty.txt')", ""},
        // A path that cannot be opened gives an empty table.
        {"parse:GetTableFromFile('C:\\\\missing.txt')", ""},
        {"parse:GetTableFromFile('C:\\\\folder')", ""},
        {"parse:GetTableFromFile('C:\\\\fifo')", ""},
        {"parse:GetTableFromFile(nil)", "nil"},
        {"parse:GetTableFromFile(7)", "nil"},
        {"parse.GetTableFromFile({}, 'C:\\\\data.txt')", "nil"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Show(c.call), c.shown) << c.call;
    }
}

// Peak resident memory in kilobytes, after clearing it.
long GrowthKb(const std::function<void()>& run) {
    const auto read = [](const char* field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) {
                // Skips the six characters of VmRSS: or VmHWM:. std::stol then skips the blanks
                // and stops at the kB suffix.
                return std::stol(line.substr(6));
            }
        }
        return -1L;
    };
    // Writing 5 to clear_refs resets the peak resident size to the current one, so VmHWM after the
    // run is the peak reached during it.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = read("VmRSS:");
    run();
    return read("VmHWM:") - before;
}

// What the records of a file cost is bounded by its size: files of nothing but separators are
// refused (an empty table, nothing appended), while tables of short fields as data files have
// them are read whole.
TEST_F(BufferParseLua, RecordsCostAtMostTheFilesBudget) {
    std::string numbers;
    while (numbers.size() < (1u << 20)) {
        numbers += "1\t22\t333\n";
    }
    // Refused: 3 MiB of line feeds, and 512 KiB of line feeds followed by 512 KiB of tabs.
    // Accepted: one 1 MiB record of empty fields, the numbers table, and 10000 empty records.
    const struct {
        const char* name;
        std::string bytes;
        std::size_t records;  // 0: refused
    } cases[] = {
        {"line-feeds.txt", std::string(3u << 20, '\n'), 0},
        {"tabs.txt", std::string(1u << 20, '\t') + "\n", 1},
        {"empty-fields.txt", std::string(1u << 20, '\t').replace(0, 1u << 19, 1u << 19, '\n'), 0},
        {"numbers.txt", numbers, numbers.size() / 9},
        {"small.txt", std::string(10000, '\n'), 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.name, c.bytes);
        const std::string call = std::string("n = #parse:GetTableFromFile('C:\\\\") + c.name + "')";
        const long grown = GrowthKb([&] { ASSERT_TRUE(Run(call.c_str())); });
        EXPECT_EQ(GlobalText("n"), std::to_string(c.records));
        // Nothing near the 200 bytes an empty record once took for each line feed.
        if (c.records == 0) {
            // 32 * 1024 kB allows at most 32 MiB of peak growth for a refused file.
            EXPECT_LT(grown, 32 * 1024) << "kB";
        }
        CBufferParse parser;
        // The parser already holds one record. A refused parse returns 0 and appends nothing, and
        // an accepted one adds c.records, so the size is c.records + 1 either way.
        parser.Parse("kept\n", 5);
        EXPECT_EQ(parser.Parse(c.bytes.data(), c.bytes.size()), c.records != 0 ? 1 : 0);
        EXPECT_EQ(parser.Records().size(), c.records + 1);
    }
}

}  // namespace
