// XML files as Lua tables through the data component stand-in that the counted loader loads.
#include "host/app/lua_zu_data.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/app/kelvane.h"
#include "luabridge/testing/lua_fixture.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace {

// Fixture for the data component tests: each test gets a Lua environment with the global `xml`
// bound to the data object, plus a scoped machine whose C: drive the helpers reach through host
// paths.
class ZUDataTest : public LuaFixture {
  protected:
    // Order matters: the base SetUp creates env_, the module is loaded before Register and the
    // ZUGetObject lookup, and any fatal ASSERT here stops the test body from running with no
    // `xml`.
    void SetUp() override {
        LuaFixture::SetUp();
        ASSERT_TRUE(LoadStatisticsModule(
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/zu_data.dll").c_str()));
        CLuaZUData::Register(env_);
        ASSERT_TRUE(Run("xml = ZUGetObject('Velmora.Software.ZUData')"));
    }
    // Maps a bare name to its host path under the machine's C: drive, so Host("t.xml") is the file
    // a script names as C:\t.xml.
    std::string Host(const std::string& name) { return machine.DriveC() + "/" + name; }
    void Write(const std::string& name, const std::string& bytes) {
        // Binary mode keeps marks, control bytes and line ends exactly as given, and the empty
        // string still creates an empty file. The temporary stream closes at the end of the
        // statement, so the bytes are on disk before the next Run.
        std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        // Returns the whole file as raw bytes, so a test can compare exact contents.
        std::ifstream file(Host(name), std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Built in the fixture's constructor, which runs before SetUp, so DriveC is valid inside
    // SetUp.
    platform::testing::ScopedMachine machine;
};

// One table covers the array part, a negative number, booleans, text with XML-special characters,
// a whitespace-only string, nested tables, an integer key past the array and a function value. The
// function value is dropped, t[2] comes back as a number and t[10] as a string.
TEST_F(ZUDataTest, SavedTablesLoadBack) {
    // The decimal escapes in `name` are the same bytes as the hex pairs expected in the result
    // below.
    ASSERT_TRUE(Run(R"(
        local original = {
            'first', 2.5, -7, true,
            name = '\195\169t\195\169 <&> "q"',
            space = '  ',
            nested = { list = {1, 2, {deep = 'x'}}, flag = false },
            [10] = 'ten',
            skipped = function() end,
        }
        xml:SaveTableToXML('C:\\Data\\t.xml', original)  -- no such folder: nothing written
        xml:SaveTableToXML('C:\\t.xml', original)
        local t = xml:GetTableFromXML('C:\\t.xml')
        shown = table.concat({
            t[1], t[2], t[3], tostring(t[4]), t.name, '[' .. t.space .. ']',
            t.nested.list[1] + t.nested.list[2], t.nested.list[3].deep,
            tostring(t.nested.flag), t[10], tostring(t.skipped),
            type(t[2]), type(t[10]) }, '|')
    )"));
    // The fields are joined by '|'. "[  ]" shows both spaces survived, "3" is list[1] + list[2],
    // "nil" is the dropped function, and the last two are the types of t[2] and t[10].
    EXPECT_EQ(GlobalText("shown"),
              "first|2.5|-7|true|\xc3\xa9t\xc3\xa9 <&> \"q\"|[  ]|3|x|false|ten|nil|number|string");
    // The save into the missing C:\Data folder must not create that folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(Host("Data")));
}

// Each of these loads must give nil rather than raise an error, because Run is asserted true. The
// cases are an empty file, a missing file, truncated XML, a folder path and a FIFO that no writer
// ever opens.
TEST_F(ZUDataTest, FilesThatGiveNoTable) {
    Write("empty.xml", "");
    ASSERT_EQ(mkfifo(Host("fifo").c_str(), 0600), 0);
    Write("broken.xml", "<table><item key='a'>");
    Write("entity.xml",
          "<?xml version='1.0'?><!DOCTYPE t [<!ENTITY e SYSTEM 'file:///etc/passwd'>]>"
          "<table><item key='a'>&e;</item></table>");
    // Has no <table> root, so it tests the other reading rule: element names become keys and
    // repeated <item> elements become t[1], t[2].
    Write("plain.xml", "<config><server>host</server><item>one</item><item>two</item></config>");
    const struct {
        const char* path;
        const char* shown;
    } cases[] = {
        {"C:\\\\empty.xml", "nil"},
        {"C:\\\\missing.xml", "nil"},
        {"C:\\\\broken.xml", "nil"},
        {"C:\\\\", "nil"},
        {"C:\\\\fifo", "nil"},
        // Hand-written XML: element names are keys, "item" elements are numbered.
        {"C:\\\\plain.xml", "host,one,two"},
    };
    for (const auto& c : cases) {
        // A nil table shows 'nil'; otherwise t.server, t[1] and t[2] are joined with commas.
        const std::string text = std::string("local t = xml:GetTableFromXML('") + c.path +
                                 "') shown = t == nil and 'nil' or "
                                 "table.concat({t.server, t[1], t[2]}, ',')";
        ASSERT_TRUE(Run(text.c_str())) << c.path;
        EXPECT_EQ(GlobalText("shown"), c.shown) << c.path;
    }
    // The external entity is never read.
    ASSERT_TRUE(
        Run("local t = xml:GetTableFromXML('C:\\\\entity.xml') "
            "shown = t == nil and 'nil' or tostring(t.a)"));
    // The check passes whether the load gives nil or a table, as long as no text of the referenced
    // file was substituted for &e;.
    EXPECT_EQ(GlobalText("shown").find("root:"), std::string::npos);
}

// A link standing at the name is replaced by the saved file, never written through.
TEST_F(ZUDataTest, ASavedTableNeverGoesThroughALinkAtItsName) {
    Write("victim.txt", "victim's");
    // linked.xml is a link to victim.txt, so writing through the name would overwrite victim.txt.
    std::filesystem::create_symlink(Host("victim.txt"), Host("linked.xml"));
    ASSERT_TRUE(Run(R"(
        xml:SaveTableToXML('C:\\linked.xml', { name = 'saved' })
        shown = xml:GetTableFromXML('C:\\linked.xml').name
    )"));
    EXPECT_EQ(GlobalText("shown"), "saved");
    // After the save the name holds a regular file, and the check on the next line confirms the
    // link's target kept its bytes.
    EXPECT_FALSE(std::filesystem::is_symlink(Host("linked.xml")));
    EXPECT_EQ(Read("victim.txt"), "victim's");
}

// A path holding a NUL names no file: nothing is saved to, or loaded from, the name before it.
TEST_F(ZUDataTest, APathHoldingANulIsRefused) {
    // The Lua strings below hold a real NUL byte, so the text before it names an existing
    // (keep.xml) or new file.
    Write("keep.xml", "<table><item key='a'>kept</item></table>");
    ASSERT_TRUE(Run(R"(
        xml:SaveTableToXML('C:\\keep.xml\0.other', { a = 'replaced' })
        xml:SaveTableToXML('C:\\new.xml\0', { a = 'new' })
        loaded = select('#', xml:GetTableFromXML('C:\\keep.xml\0'))
        shown = xml:GetTableFromXML('C:\\keep.xml').a)"))
        << (Errors().empty() ? "" : Errors().back().message);
    EXPECT_EQ(GlobalText("shown"), "kept");
    EXPECT_EQ(GlobalText("loaded"), "0");  // no table
    EXPECT_FALSE(std::filesystem::exists(Host("new.xml")));
}

TEST_F(ZUDataTest, ATableThatCannotBeSavedLeavesTheFileAlone) {
    Write("keep.xml", "<table><item key='a'>kept</item></table>");
    // A table that contains itself and a value that is not a table are both refused before
    // keep.xml is touched.
    ASSERT_TRUE(Run(R"(
        local loop = {} loop.self = loop
        xml:SaveTableToXML('C:\\keep.xml', loop)
        xml:SaveTableToXML('C:\\keep.xml', 'not a table')
        shown = xml:GetTableFromXML('C:\\keep.xml').a)"));
    EXPECT_EQ(GlobalText("shown"), "kept");
    // The refused saves leave nothing behind on the Lua stack.
    EXPECT_EQ(lua_gettop(L_), 0);
}

// Every text a load would read otherwise is written so that it reads back as it was, in keys
// as in values; a text that no XML document can hold (a NUL) refuses the whole table, and the
// file stays as it was.
TEST_F(ZUDataTest, TextsReadBackAsWrittenOrTheTableIsRefused) {
    // In C++ "\\r" is Lua "\r", so these are CR/LF mixes, tabs, bytes 1 and 31, "]]>", high bytes,
    // a literal "&#13;" and the empty string. Each must survive a save and load unchanged.
    const char* kept[] = {
        "a\\r\\nb",      "a\\rb",    "\\r",     "a\\nb", "\\r\\n\\r\\n",
        "\\t tab \\t",   " \\r\\n ", "\\1\\31", "]]>",   "\\255\\254 bytes",
        "&#13; as text", "",
    };
    for (const char* text : kept) {
        SCOPED_TRACE(text);
        // `indent` picks whether the text is used as a key or a value. Either way it appears at
        // the top level and in a nested table, so both levels are checked.
        for (const char* indent : {"value", "key"}) {
            const std::string script =
                std::string("local text = '") + text + "'\n" +
                (std::string(indent) == "key"
                     ? "xml:SaveTableToXML('C:\\\\r.xml', { [text] = 'v', nested = { [text] = 1 } "
                       "})\n"
                       "local t = xml:GetTableFromXML('C:\\\\r.xml')\n"
                       "shown = tostring(t[text] == 'v' and t.nested[text] == 1)"
                     : "xml:SaveTableToXML('C:\\\\r.xml', { v = text, nested = { text } })\n"
                       "local t = xml:GetTableFromXML('C:\\\\r.xml')\n"
                       "shown = tostring(t.v == text and t.nested[1] == text)");
            ASSERT_TRUE(Run(script.c_str())) << script;
            EXPECT_EQ(GlobalText("shown"), "true") << indent;
        }
    }
    const char* refused[] = {
        "{ v = 'nul\\0cut' }",
        "{ ['k\\0ey'] = 'v' }",
        "{ nested = { deeper = { 'a', 'b\\0' } } }",
    };
    // Each refused table is tried against an existing file and against a new name. The existing
    // file must keep its exact bytes and the new name must not appear.
    for (const char* table : refused) {
        SCOPED_TRACE(table);
        Write("keep.xml", "<table><item key='a'>kept</item></table>");
        const std::string script = std::string("xml:SaveTableToXML('C:\\\\keep.xml', ") + table +
                                   ")\nxml:SaveTableToXML('C:\\\\new.xml', " + table + ")";
        ASSERT_TRUE(Run(script.c_str()));
        EXPECT_EQ(Read("keep.xml"), "<table><item key='a'>kept</item></table>");
        EXPECT_FALSE(std::filesystem::exists(Host("new.xml")));
    }
}

// Files as editors write them: UTF-8 with or without its mark, UTF-16 either way round with its
// mark, code page 936 when the declaration names it; one that cannot be read as it says gives
// no table rather than other text.
TEST_F(ZUDataTest, FilesInTheEncodingsEditorsWrite) {
    const std::string doc =
        "<table><item key=\"name\">\xe4\xb8\xad\xe6\x96\x87 text</item></table>";
    // Builds a UTF-16 file: the byte-order mark first, then each wide unit split into its low and
    // high byte in the order the endianness asks for.
    const auto utf16 = [&](bool little, const std::string& utf8) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (wchar_t c : platform::Utf8ToWide(utf8)) {
            const char low = static_cast<char>(c & 0xFF);
            const char high = static_cast<char>((c >> 8) & 0xFF);
            out += little ? std::string{low, high} : std::string{high, low};
        }
        return out;
    };
    const std::string gbk = "\xd6\xd0\xce\xc4";  // the same two characters in code page 936
    const struct {
        const char* name;
        std::string bytes;
        const char* shown;
    } cases[] = {
        {"utf-8", doc, "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"utf-8 with its mark", "\xEF\xBB\xBF" + doc, "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"utf-16le", utf16(true, "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + doc),
         "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"utf-16be", utf16(false, doc), "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"gb2312",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?><table><item key=\"name\">" + gbk +
             " text</item></table>",
         "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"gbk, single quotes",
         "<?xml version='1.0' encoding='gbk'?><config><name>" + gbk + " text</name></config>",
         "\xe4\xb8\xad\xe6\x96\x87 text"},
        {"gb2312 that is not",
         "<?xml version=\"1.0\" encoding=\"GB2312\"?><t><name>\xd6</name></t>", "nil"},
        {"latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><t><name>caf\xe9</name></t>",
         "caf\xc3\xa9"},
        {"other encoding, ascii only",
         "<?xml version=\"1.0\" encoding=\"windows-1252\"?><t><name>plain</name></t>", "plain"},
        {"other encoding, not ascii",
         "<?xml version=\"1.0\" encoding=\"Shift_JIS\"?><t><name>\x83\x65</name></t>", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Write("e.xml", c.bytes);
        ASSERT_TRUE(
            Run("local t = xml:GetTableFromXML('C:\\\\e.xml') "
                "shown = t == nil and 'nil' or tostring(t.name)"));
        EXPECT_EQ(GlobalText("shown"), c.shown);
    }
}

}  // namespace
