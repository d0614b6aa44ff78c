#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/testing/file_faults.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "utility/config.h"
#include "utility/filesystem.h"

namespace {

using zu::config::config;

class ConfigTest : public ::testing::Test {
  protected:
    // Each test starts from an existing folder, so saves have somewhere to go and the file-count
    // checks start from it.
    void SetUp() override { std::filesystem::create_directories(host("")); }

    // Host path of a file in the test folder, and its Windows form.
    std::string host(const std::string& name) const { return machine_.DriveC() + "/cfg/" + name; }
    // The store is only ever given this Windows form of a path; the test itself uses host() for
    // the same file.
    static std::wstring win(const std::string& name) {
        return L"C:\\cfg\\" + platform::Utf8ToWide(name);
    }

    void write_bytes(const std::string& name, const std::string& bytes) const {
        // Binary mode writes the CR, LF and mark bytes exactly as given.
        std::ofstream(host(name), std::ios::binary) << bytes;
    }
    std::string read_bytes(const std::string& name) const {
        std::ifstream in(host(name), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    static std::string utf16(const std::wstring& text) { return platform::WideToUtf16Bytes(text); }

    // The store written out as "[section]key=value;..." for comparing in one line.
    static std::wstring dump(const config& store) {
        std::wstring out;
        // Walks sections and items by position, so the dump also shows the order the store keeps.
        for (std::size_t s = 0; s < store.get_section_count(); ++s) {
            std::wstring name, key, value;
            store.get_section(s, name);
            out += L"[" + name + L"]";
            for (std::size_t i = 0; i < store.get_item_count(s); ++i) {
                store.get_item(s, i, key, value);
                out += key + L"=" + value + L";";
            }
        }
        return out;
    }

    platform::testing::ScopedMachine machine_;
};

TEST_F(ConfigTest, SaveWritesTheFileFormatAndLoadsBackInOrder) {
    config store;
    // Sections are written in the order first created and keys in the order first set, not sorted:
    // zeta before alpha, b before a.
    store.set_string(L"zeta", L"b", L"2");
    store.set_string(L"zeta", L"a", L"1 with spaces ");
    store.set_string(L"alpha", L"\u4e2d\u6587", L"\U0001F600");
    // Setting and then deleting the only item leaves an empty section, which is still saved as a
    // bare header.
    store.set_string(L"empty", L"", L"");
    store.del_item(L"empty", L"");
    ASSERT_TRUE(store.is_dirty());
    ASSERT_TRUE(store.save(win("order.ini")));
    // A successful save clears the dirty flag.
    EXPECT_FALSE(store.is_dirty());

    // Each section is its header, its items, then a blank line; values keep their trailing spaces.
    const std::string expected =
        "\xFF\xFE" + utf16(
                         L"[zeta]\r\nb=2\r\na=1 with spaces \r\n\r\n[alpha]\r\n\u4e2d\u6587="
                         L"\U0001F600\r\n\r\n[empty]\r\n\r\n");
    EXPECT_EQ(read_bytes("order.ini"), expected);

    config loaded;
    // load replaces the whole store, so this stale section must be gone afterwards.
    loaded.set_string(L"stale", L"k", L"v");
    ASSERT_TRUE(loaded.load(win("order.ini")));
    EXPECT_FALSE(loaded.is_dirty());
    EXPECT_EQ(dump(loaded), L"[zeta]b=2;a=1 with spaces ;[alpha]\u4e2d\u6587=\U0001F600;[empty]");

    // Saving over an existing file replaces it and leaves no temporary file beside it.
    loaded.del_section(L"alpha");
    ASSERT_TRUE(loaded.save(win("order.ini")));
    EXPECT_EQ(read_bytes("order.ini"),
              "\xFF\xFE" + utf16(L"[zeta]\r\nb=2\r\na=1 with spaces \r\n\r\n[empty]\r\n\r\n"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host("")),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(ConfigTest, LineRules) {
    struct rule {
        const char* what;
        std::string bytes;
        std::wstring expected;
    };
    const std::string bom = "\xFF\xFE";
    const rule cases[] = {
        {"spaces around the equals sign belong to key and value", "[a]\r\nk = v\r\n", L"[a]k = v;"},
        {"value cut before its last number sign", "[a]\nurl=http://h/p#frag#note\n",
         L"[a]url=http://h/p#frag;"},
        {"two brackets are no header", "[]\nk=v\n", L""},
        {"the name ends at the last closing bracket", "[a]tail]x\nk=v", L"[a]tail]k=v;"},
        {"text after the closing bracket is ignored", "[a]tail\nk=v", L"[a]k=v;"},
        {"item before any header is dropped", "k=v\n[a]\n", L"[a]"},
        {"repeated headers and keys merge", "[a]\nk=1\nj=2\n[b]\n[a]\nk=3\n", L"[a]k=3;j=2;[b]"},
        {"items after an empty header go to the section before", "[a]\nx=1\n[]\ny=2\n",
         L"[a]x=1;y=2;"},
        {"carriage returns anywhere are dropped", "[a]\nk=v\rw\r\n", L"[a]k=vw;"},
        {"lines without an equals sign are ignored", "[a]\n; comment\n\nk=a=b\n", L"[a]k=a=b;"},
        {"UTF-8 mark hides the first header", "\xEF\xBB\xBF[a]\nk=v\n[b]\nj=w\n", L"[b]j=w;"},
        {"8-bit text in the code page", "[\xC3\xA9t\xC3\xA9]\nk=\xE2\x82\xAC\n",
         L"[\u00e9t\u00e9]k=\u20ac;"},
        {"UTF-16 with mark", bom + utf16(L"[s]\r\n\u00e9=\u4e2d\r\n"), L"[s]\u00e9=\u4e2d;"},
        {"UTF-16 without mark", utf16(L"[s]\nk=v\n"), L"[s]k=v;"},
        {"UTF-16 odd last byte ignored", bom + utf16(L"[s]\nk=v") + "x", L"[s]k=v;"},
        {"one byte", "[", L""},
        {"empty file", "", L""},
    };
    // Every case, even an empty or one-byte file, loads successfully, and loading never marks the
    // store dirty.
    for (const rule& r : cases) {
        SCOPED_TRACE(r.what);
        // The same file is overwritten for each case.
        write_bytes("rules.ini", r.bytes);
        config store;
        EXPECT_TRUE(store.load(win("rules.ini")));
        EXPECT_EQ(dump(store), r.expected);
        EXPECT_FALSE(store.is_dirty());
    }
}

TEST_F(ConfigTest, WhatIsSetIsWhatLoadsBack) {
    struct entry {
        const char* what;
        std::wstring section, key, value;
        bool kept;  // false: refused at set time
    };
    const entry cases[] = {
        {"URL with a fragment", L"s", L"url", L"http://h/p?q=1#frag", true},
        {"two number signs", L"s", L"k", L"a#b#c", true},
        {"number sign at the end", L"s", L"k", L"a#", true},
        {"only number signs", L"s", L"k", L"##", true},
        {"number sign in section and key", L"s#1", L"k#", L"v", true},
        {"equals signs in the value", L"s", L"k", L"a=b=c", true},
        {"closing bracket in the section name", L"a]b", L"k", L"v", true},
        {"brackets around the section name", L"[x]", L"k", L"v", true},
        {"key of two brackets", L"s", L"[]", L"v", true},
        {"key opening a bracket, value without one", L"s", L"[k", L"v", true},
        {"empty key and value", L"s", L"", L"", true},
        {"line feed in the value", L"s", L"k", L"line1\nline2", false},
        {"carriage return in the value", L"s", L"k", L"a\rb", false},
        {"line feed in the key", L"s", L"k\nx", L"v", false},
        {"closing bracket and line feed in the section name", L"a]\n[b", L"k", L"v", false},
        {"carriage return in the section name", L"a\r", L"k", L"v", false},
        {"empty section name", L"", L"k", L"v", false},
        {"equals sign in the key", L"s", L"a=b", L"v", false},
        {"key line read as a header", L"s", L"[k", L"v]", false},
        {"key line read as a header by the key alone", L"s", L"[k]", L"v", false},
    };
    // Each entry is set between two fixed sections so a refused set can be shown to have stored
    // nothing, not even an empty section.
    for (const entry& e : cases) {
        SCOPED_TRACE(e.what);
        config store;
        store.set_string(L"first", L"k", L"1");
        SetLastError(0);
        // set_string returns whether the entry was accepted; a refusal sets the last error to
        // 20100001.
        EXPECT_EQ(store.set_string(e.section, e.key, e.value), e.kept);
        store.set_string(L"last", L"k", L"2");
        if (!e.kept) {
            EXPECT_EQ(GetLastError(), 20100001u);
            EXPECT_EQ(dump(store), L"[first]k=1;[last]k=2;") << "nothing stored";
            continue;
        }
        // Values with number signs must come back whole even though load cuts a value at its last
        // number sign, so save has to write them in a form that load turns back into the original.
        ASSERT_TRUE(store.save(win("round.ini")));
        config loaded;
        ASSERT_TRUE(loaded.load(win("round.ini")));
        EXPECT_EQ(dump(loaded), dump(store));
        EXPECT_EQ(loaded.get_string(e.section, e.key, L"<missing>"), e.value);
        // Saved again, the file is the same: the loaded store writes what was read.
        ASSERT_TRUE(loaded.save(win("again.ini")));
        EXPECT_EQ(read_bytes("again.ini"), read_bytes("round.ini"));
    }
}

TEST_F(ConfigTest, RemovalOfManyEntriesKeepsPositionsAndIndex) {
    config store;
    for (int s = 0; s < 50; ++s) {
        for (int k = 0; k < 5; ++k) {
            store.set_string(L"s" + std::to_wstring(s), L"k" + std::to_wstring(k),
                             std::to_wstring(s) + L"." + std::to_wstring(k));
        }
    }
    // Removes every third section from s0 on, then key k2 from s1, s4, s7 and so on.
    for (int s = 0; s < 50; s += 3) {
        ASSERT_TRUE(store.del_section(L"s" + std::to_wstring(s)));
    }
    for (int s = 1; s < 50; s += 3) {
        ASSERT_TRUE(store.del_item(L"s" + std::to_wstring(s), L"k2"));
    }
    // position counts surviving sections, which must keep their relative order with no gaps.
    std::size_t position = 0;
    for (int s = 0; s < 50; ++s) {
        const std::wstring name = L"s" + std::to_wstring(s);
        EXPECT_EQ(store.is_section_exist(name), s % 3 != 0) << s;
        if (s % 3 == 0) {
            continue;
        }
        std::wstring at;
        ASSERT_TRUE(store.get_section(position, at));
        EXPECT_EQ(at, name);
        std::wstring keys, key, value;
        for (std::size_t i = 0; i < store.get_item_count(position); ++i) {
            store.get_item(position, i, key, value);
            keys += key + L",";
            // Lookup by name must agree with positional access, showing the name index was updated
            // after the removals.
            EXPECT_EQ(store.get_string(name, key, L""), name.substr(1) + L"." + key.substr(1));
        }
        // Removing k2 leaves the remaining keys in their original order.
        EXPECT_EQ(keys, s % 3 == 1 ? L"k0,k1,k3,k4," : L"k0,k1,k2,k3,k4,") << s;
        ++position;
    }
    // 17 sections were removed (s0, s3, …, s48), so 33 of the 50 remain.
    EXPECT_EQ(store.get_section_count(), position);
    // A name removed and added again goes to the end.
    store.set_string(L"s0", L"k", L"v");
    std::wstring last;
    ASSERT_TRUE(store.get_section(store.get_section_count() - 1, last));
    EXPECT_EQ(last, L"s0");
}

TEST_F(ConfigTest, DirtyFlagRules) {
    config store;
    EXPECT_FALSE(store.is_dirty());
    store.set_string(L"s", L"k", L"v");
    EXPECT_TRUE(store.is_dirty()) << "new key";
    ASSERT_TRUE(store.save(win("dirty.ini")));
    store.set_string(L"s", L"k", L"v");
    // Setting a value equal to the stored one does not mark the store dirty.
    EXPECT_FALSE(store.is_dirty()) << "same value";
    store.set_string(L"s", L"k", L"w");
    EXPECT_TRUE(store.is_dirty()) << "changed value";
    store.set_string(L"s", L"k", L"v");
    EXPECT_TRUE(store.is_dirty()) << "stays dirty until saved";
    // load clears the flag even though the store was dirty.
    ASSERT_TRUE(store.load(win("dirty.ini")));
    EXPECT_FALSE(store.is_dirty());
    EXPECT_TRUE(store.del_item(L"s", L"k"));
    EXPECT_TRUE(store.del_section(L"s"));
    // Deleting leaves the flag as it was, so a store changed only by removals reports clean.
    EXPECT_FALSE(store.is_dirty()) << "deleting leaves the flag";
    store.set_string(L"n", L"k", L"");
    EXPECT_TRUE(store.is_dirty()) << "new section with an empty value";
    // clear empties the store and resets the flag.
    store.clear();
    EXPECT_FALSE(store.is_dirty());
    EXPECT_TRUE(store.is_empty());
}

TEST_F(ConfigTest, TypedValues) {
    config store;
    store.set_string(L"n", L"digits_then_letters", L"123abc");
    store.set_string(L"n", L"letters", L"abc");
    store.set_string(L"n", L"signed", L"  -1");
    store.set_string(L"n", L"big", L"4294967297");
    store.set_uint64(L"n", L"max64", UINT64_MAX);
    store.set_uint32(L"n", L"max32", UINT32_MAX);
    store.set_bool(L"b", L"yes", true);
    store.set_string(L"b", L"upper", L"TRUE");
    store.set_string(L"b", L"one", L"1");
    store.set_string(L"b", L"two", L"2");

    // Numbers come from the leading digits: "123abc" gives 123 and "abc" gives 0; only a missing
    // key yields the default.
    EXPECT_EQ(store.get_uint32(L"n", L"digits_then_letters", 7), 123u);
    EXPECT_EQ(store.get_uint32(L"n", L"letters", 7), 0u);
    EXPECT_EQ(store.get_uint32(L"n", L"missing", 7), 7u);
    // Leading spaces and a minus sign are accepted and the result wraps: -1 reads as 0xFFFFFFFF.
    EXPECT_EQ(store.get_uint32(L"n", L"signed", 7), 0xFFFFFFFFu);
    // 4294967297 is 2^32 + 1, so the 32-bit getter keeps only the low bits, 1, while get_uint64
    // returns the full value.
    EXPECT_EQ(store.get_uint32(L"n", L"big", 7), 1u) << "low 32 bits";
    EXPECT_EQ(store.get_uint64(L"n", L"big", 7), 4294967297u);
    EXPECT_EQ(store.get_string(L"n", L"max64", L""), L"18446744073709551615");
    EXPECT_EQ(store.get_uint64(L"n", L"max64", 0), UINT64_MAX);
    EXPECT_EQ(store.get_uint64(L"n", L"missing", UINT64_MAX - 1), UINT64_MAX - 1);
    EXPECT_EQ(store.get_uint32(L"n", L"max32", 0), UINT32_MAX);

    // set_bool stores the text true.
    EXPECT_EQ(store.get_string(L"b", L"yes", L""), L"true");
    EXPECT_TRUE(store.get_bool(L"b", L"yes", false));
    // get_bool accepts true in any case and 1; other text such as 2 reads as false, not as the
    // default.
    EXPECT_TRUE(store.get_bool(L"b", L"upper", false));
    EXPECT_TRUE(store.get_bool(L"b", L"one", false));
    EXPECT_FALSE(store.get_bool(L"b", L"two", true));
    EXPECT_TRUE(store.get_bool(L"b", L"missing", true));
    EXPECT_EQ(store.get_string(L"missing", L"k", L"default"), L"default");
}

TEST_F(ConfigTest, PositionsAndRemoval) {
    config store;
    for (const wchar_t* name : {L"a", L"b", L"c"}) {
        store.set_string(name, L"k1", L"1");
        store.set_string(name, L"k2", L"2");
    }
    ASSERT_TRUE(store.del_section(L"b"));
    // Deleting an absent section or item, or an item from an absent section, returns false.
    EXPECT_FALSE(store.del_section(L"b"));
    ASSERT_TRUE(store.del_item(L"c", L"k1"));
    EXPECT_FALSE(store.del_item(L"c", L"k1"));
    EXPECT_FALSE(store.del_item(L"nope", L"k1"));
    EXPECT_EQ(dump(store), L"[a]k1=1;k2=2;[c]k2=2;");
    // Indexes follow the removal.
    EXPECT_TRUE(store.is_item_exist(L"c", L"k2"));
    store.set_string(L"c", L"k2", L"3");
    // k1 was removed from c, so setting it again appends it after k2 instead of restoring its old
    // place.
    store.set_string(L"c", L"k1", L"4");
    EXPECT_EQ(dump(store), L"[a]k1=1;k2=2;[c]k2=3;k1=4;");
    EXPECT_FALSE(store.is_section_exist(L"A")) << "names are case-sensitive";

    // The store now holds two sections and c holds two items, so index 2 is one past the end in
    // each call below; every such call fails, empties its output strings and sets the last error
    // to 20100001.
    std::wstring name = L"x", key = L"x", value = L"x";
    SetLastError(0);
    EXPECT_FALSE(store.get_section(2, name));
    EXPECT_EQ(name, L"");
    EXPECT_EQ(GetLastError(), 20100001u);
    SetLastError(0);
    EXPECT_EQ(store.get_item_count(2), 0u);
    EXPECT_EQ(GetLastError(), 20100001u);
    SetLastError(0);
    EXPECT_FALSE(store.get_item(1, 2, key, value));
    EXPECT_EQ(key + value, L"");
    EXPECT_EQ(GetLastError(), 20100001u);
}

TEST_F(ConfigTest, MissingFiles) {
    config store;
    store.set_string(L"s", L"k", L"v");
    // A failed load still empties the store.
    EXPECT_FALSE(store.load(win("absent.ini")));
    EXPECT_TRUE(store.is_empty());

    store.set_string(L"s", L"k", L"v");
    // Saving into a folder that does not exist fails and keeps the store dirty.
    EXPECT_FALSE(store.save(L"C:\\no such folder\\x.ini"));
    EXPECT_TRUE(store.is_dirty());
}

// A save that fails part way (here the file-size limit of the process stops the writes) must
// leave the previous file as it was, and no temporary file behind.
TEST_F(ConfigTest, FailedSaveLeavesTheOldFileWhole) {
    config store;
    store.set_string(L"s", L"k", L"old");
    ASSERT_TRUE(store.save(win("keep.ini")));
    const std::string before = read_bytes("keep.ini");

    // 1000 items of about 30 UTF-16 characters each come to roughly 60000 bytes, far past the
    // 4096-byte limit set below.
    for (int i = 0; i < 1000; ++i) {
        store.set_string(L"s", L"key" + std::to_wstring(i), std::wstring(20, L'x'));
    }
    struct rlimit old_limit {};
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    const bool saved = store.save(win("keep.ini"));
    // Limit and handler are restored before any assertion, so a failing check cannot leave them in
    // force.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(saved);
    EXPECT_TRUE(store.is_dirty());
    EXPECT_EQ(read_bytes("keep.ini"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host("")),
                            std::filesystem::directory_iterator()),
              1);
}

// A save writes only what load reads back: a store whose file would pass the whole-file cap is
// refused, and the previous file and the store stay as they were.
TEST_F(ConfigTest, SaveWritesOnlyWhatLoadReadsBack) {
    constexpr std::size_t kCap = zu::filesystem::file_utility::kMaxWholeFileBytes;
    // "[s]\r\nk=" + value + "\r\n\r\n" in UTF-16 behind its two-byte mark.
    constexpr std::size_t kLargestValue = (kCap - 2) / 2 - 11;
    struct Case {
        const char* what;
        std::size_t sections;
        std::size_t value;
        bool saved;
    };
    // Many sections take the same check as one large value: the encoded file is measured.
    for (const Case& c : {Case{"one value at the cap", 1, kLargestValue, true},
                          Case{"one value a character over", 1, kLargestValue + 1, false},
                          Case{"many sections over", 4200, 4000, false}}) {
        SCOPED_TRACE(c.what);
        config store;
        // Each case starts from a small saved file, so a refused save can be compared with it.
        store.set_string(L"old", L"k", L"v");
        ASSERT_TRUE(store.save(win("big.ini")));
        const std::string before = read_bytes("big.ini");
        for (std::size_t s = 0; s < c.sections; ++s) {
            ASSERT_TRUE(store.set_string(s == 0 ? std::wstring(L"s") : std::to_wstring(s), L"k",
                                         std::wstring(c.value, L'x')));
        }
        // Removing old leaves exactly the sections just set, so the file would hold only those.
        store.del_section(L"old");
        EXPECT_EQ(store.save(win("big.ini")), c.saved);
        // Read right after save, before later calls can change the last error.
        const DWORD error = GetLastError();
        // A refused save leaves the store's content untouched.
        EXPECT_EQ(store.get_section_count(), c.sections);
        EXPECT_EQ(store.get_string(L"s", L"k", L"").size(), c.value);
        if (c.saved) {
            config loaded;
            ASSERT_TRUE(loaded.load(win("big.ini")));
            // The largest accepted file is exactly kCap bytes, so the cap counts the two mark
            // bytes too.
            EXPECT_EQ(read_bytes("big.ini").size(), kCap);
            EXPECT_EQ(loaded.get_string(L"s", L"k", L"").size(), c.value);
        } else {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_TOO_LARGE));
            EXPECT_TRUE(store.is_dirty());
            EXPECT_EQ(read_bytes("big.ini"), before);
        }
    }
}

// A disk that fills up or refuses the rename: the caller sees the error, the old file stays.
TEST_F(ConfigTest, FailedWriteFlushOrRenameKeepsTheOldFile) {
    using platform::testing::FileOperation;
    using platform::testing::ScopedFileFaults;
    config store;
    store.set_string(L"s", L"k", L"old");
    ASSERT_TRUE(store.save(win("keep.ini")));
    const std::string before = read_bytes("keep.ini");
    store.set_string(L"s", L"k", L"new");

    const struct {
        FileOperation operation;
        DWORD error;
    } cases[] = {
        {FileOperation::Write, ERROR_DISK_FULL},
        {FileOperation::Flush, ERROR_DISK_FULL},
        {FileOperation::Move, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        // Injects one failure of the chosen file operation with the chosen error; Left() reaching
        // 0 below shows the failure was actually hit.
        ScopedFileFaults faults(win(""), c.operation, 1, c.error);
        EXPECT_FALSE(store.save(win("keep.ini")));
        // The save reports the injected error code itself.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(faults.Left(), 0);
        EXPECT_TRUE(store.is_dirty());
        EXPECT_EQ(read_bytes("keep.ini"), before);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host("")),
                                std::filesystem::directory_iterator()),
                  1);
    }
    // Once the faults are gone the same store saves normally, so none of the failures left it
    // unable to save.
    EXPECT_TRUE(store.save(win("keep.ini")));
}

}  // namespace
