// The zu global objects and the MD5 and AES classes, run from Lua.
#include <filesystem>
#include <fstream>

#include "support/zu_lua_fixture.h"

namespace {

// One check: a Lua expression and the text Show is expected to give for its results.
struct Case {
    const char* expression;
    const char* shown;
};

class ZuModulesTest : public ZuLuaTest {
  protected:
    void SetUp() override {
        ZuLuaTest::SetUp();
        // Binds each global object by name and creates one instance each of md5, aes, config and
        // the two HTTP classes from their factories. The tests call methods on these globals with
        // ':'.
        Expect(R"(
            url = ZUGetObject('zu.win32.net.url_utility')
            b64 = ZUGetObject('zu.crypto.base64')
            galdren = ZUGetObject('zu.product.velmora.galdren_url')
            ver = ZUGetObject('zu.win32.version_utility')
            path = ZUGetObject('zu.filesystem.path_utility')
            file = ZUGetObject('zu.filesystem.file_utility')
            dir = ZUGetObject('zu.filesystem.dir_utility')
            disk = ZUGetObject('zu.filesystem.disk_utility')
            md5 = ZUGetObject('zu.crypto.md5.factory'):create_instance()
            aes = ZUGetObject('zu.crypto.aes.factory'):create_instance()
            config = ZUGetObject('zu.config.config.factory'):create_instance()
            http = ZUGetObject('zu.win32.net.asyn_http.factory'):create_instance()
            httpfile = ZUGetObject('zu.win32.net.asyn_http_file.factory'):create_instance())");
    }

    // Runs every case even after a mismatch and adds the expression to the message, so one run
    // lists all failures.
    void ExpectCases(std::initializer_list<Case> cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(Show(c.expression), c.shown) << c.expression;
        }
    }
};

TEST_F(ZuModulesTest, PathObjectsAreOneInstance) {
    // Calls ZUGetObject with two names through the C API, each call keeping one result: -2 holds
    // the filesystem name's object and -1 the pathsystem name's.
    lua_getglobal(L_, "ZUGetObject");
    lua_pushstring(L_, "zu.filesystem.path_utility");
    lua_call(L_, 1, 1);
    lua_getglobal(L_, "ZUGetObject");
    lua_pushstring(L_, "zu.pathsystem.path_utility");
    lua_call(L_, 1, 1);
    ASSERT_NE(lua_touserdata(L_, -1), nullptr);
    ASSERT_NE(lua_touserdata(L_, -2), nullptr);
    // Each userdata block starts with a pointer; equal pointers mean both names reach one object.
    EXPECT_EQ(*static_cast<void**>(lua_touserdata(L_, -1)),
              *static_cast<void**>(lua_touserdata(L_, -2)));
    lua_pop(L_, 2);
    // Paths pass two levels of escaping: four backslashes in the C++ text become two in the Lua
    // source and one in the value. get_upper_dir with a trailing backslash gives the parent of b,
    // still ending in a backslash.
    ExpectCases({
        {"ZUGetObject('zu.pathsystem.path_utility'):get_file_name('C:\\\\a\\\\b.txt')", "b.txt"},
        {"path:get_file_main_name('C:\\\\a\\\\b.txt')", "b"},
        {"path:get_upper_dir('C:\\\\a\\\\b\\\\')", "C:\\a\\"},
        {"path:get_path_root('C:\\\\a\\\\b')", "C:\\"},
        // No argument: empty text, and the library's answer for it.
        {"path:get_path_dir()", ""},
    });
}

TEST_F(ZuModulesTest, UrlBase64AndGaldrenLinks) {
    // url_encode keeps -_.!~*'() by default and encodes space and '/'. A second argument replaces
    // that kept set, so with '(/' the '-' becomes %2D while '(' and '/' stay; nil keeps the
    // default. is_base64 takes byte values: 43 '+' and 122 'z' are in the alphabet, 61 '=' is not.
    // is_galdren_url matches the scheme only at the start, ignores case and needs at least one
    // byte after it.
    ExpectCases({
        {"url:url_encode(\"a-_.!~*'()b c/\")", "a-_.!~*'()b%20c%2F"},
        {"url:url_encode('a-b(c/', '(/')", "a%2Db(c/"},
        {"url:url_encode('a-b', nil)", "a-b"},
        {"url:url_decode('a%20b%2f')", "a b/"},
        {"b64:encode('\\0ab')", "AGFi"},
        {"b64:decode('AGFi') == '\\0ab'", "true"},
        {"b64:encode('')", "nil"},
        {"b64:encode()", "nil"},
        {"b64:decode('@@')", "nil"},
        {"b64:is_base64(43), b64:is_base64(61), b64:is_base64(122)", "true,false,true"},
        {"galdren:is_galdren_url('galdren://')", "false"},
        {"galdren:is_galdren_url('GALDREN://x')", "true"},
        {"galdren:is_galdren_url(''), galdren:is_galdren_url()", "false,false"},
        {"galdren:is_galdren_url('http://galdren://x')", "false"},
        {"galdren:decode(galdren:encode('http://a.b/c?d=1'))", "http://a.b/c?d=1"},
    });
}

TEST_F(ZuModulesTest, FilesFoldersAndVersions) {
    // Files are made under the host folder the test's C: drive maps to, so the objects see them at
    // C:\d.
    std::filesystem::create_directories(machine_.DriveC() + "/d/sub");
    std::ofstream(machine_.DriveC() + "/d/plain.txt") << "12345";
    ExpectCases({
        {"file:get_filesize('C:\\\\d\\\\plain.txt')", "5"},
        {"file:get_filesize('C:\\\\d\\\\missing.txt')", "-1"},
        {"file:get_filesize('C:\\\\d')", "-1"},
        {"file:get_filesize()", "-1"},
        {"file:is_file('C:\\\\d\\\\*.txt'), file:is_file_exist('C:\\\\d\\\\*.txt')", "true,false"},
        {"file:is_file_exist('C:\\\\d\\\\plain.txt'), file:is_file_exist('C:\\\\d')", "true,false"},
        {"ver:get_file_version('C:\\\\d\\\\plain.txt')", "nil,nil,nil,nil"},
        {"ver:compare_version('1.2.3', '1.2.3.4')", "nil"},
        {"ver:compare_version('1.2.3.4', '1.2.3.5'), ver:compare_version('2.0.0.0', '1.9.9.9')",
         "-1,1"},
        {"dir:is_dir('C:\\\\d'), dir:is_empty_directory('C:\\\\d\\\\sub')", "true,true"},
        {"dir:make_dir_tree('C:\\\\d\\\\x\\\\y'), dir:is_dir('C:\\\\d\\\\x\\\\y')", "true,true"},
        {"dir:delete_dir_tree('C:\\\\d\\\\x'), dir:is_dir('C:\\\\d\\\\x')", "true,false"},
        {"type(disk:get_free_partition_space('C:\\\\'))", "number"},
        {"disk:get_partition_capacity('Q:\\\\nothing')", "-1"},
    });
}

TEST_F(ZuModulesTest, Md5AndAes) {
    // md5 gives lowercase hex and hashes past zero bytes. encrypt with no key set gives nil.
    ExpectCases({
        {"md5:hash_string('abc')", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5:hash_string('a\\0b') == md5:hash_string('a\\0c')", "false"},
        {"md5:hash_string()", "nil"},
        {"md5:hash_string('')", "d41d8cd98f00b204e9800998ecf8427e"},
        // No key yet.
        {"aes:encrypt('HDRpayload', 3)", "nil"},
    });
    // encrypt(text, n) leaves the first n bytes clear. 'HDRpay\0load' is 11 bytes, so 3 stay and
    // the other 8 become one 16-byte block, 19 in all, and decrypt with the same n restores it,
    // zero byte included. n must be below the text length and not negative. Keys of 16 characters
    // for 128 bits and 32 for 256 work; 'short' at 128 is refused and the previous key stays in
    // use.
    Expect(R"(
        aes:set_key('0123456789abcdef', 128)
        local sealed = aes:encrypt('HDRpay\0load', 3)
        assert(sealed:sub(1, 3) == 'HDR' and #sealed == 3 + 16, #sealed)
        assert(aes:decrypt(sealed, 3) == 'HDRpay\0load')
        assert(aes:encrypt('abc', 3) == nil, 'a prefix as long as the data')
        assert(aes:encrypt('abc', -1) == nil)
        -- A key text shorter than its size is refused; the old key stays.
        aes:set_key('short', 128)
        assert(aes:decrypt(sealed, 3) == 'HDRpay\0load')
        local other = ZUGetObject('zu.crypto.aes.factory'):create_instance()
        other:set_key('fedcba9876543210fedcba9876543210', 256)
        assert(other:decrypt(other:encrypt('xyz', 0), 0) == 'xyz'))");
}

// A method called on a value that is not its class's object gives one nil, or nothing where
// it has no results, and never raises.
TEST_F(ZuModulesTest, BadSelfGivesOneNil) {
    // Calling with '.' passes the first argument as self, so each case hands a method the wrong
    // object, a non-object or nil. Methods that have results show nil; methods without results
    // show empty text.
    ExpectCases({
        {"md5.hash_string(nil, 'abc')", "nil"},
        {"md5.hash_string(aes, 'abc')", "nil"},
        {"aes.encrypt({}, 'abc', 0)", "nil"},
        {"aes.set_key(md5, '0123456789abcdef', 128)", ""},
        {"config.get_string(md5, 'a', 'b', 'c')", "nil"},
        {"config.get_item(md5, 0, 0)", "nil"},
        {"config.clear(md5)", ""},
        {"http.request(httpfile, 1, 'http://127.0.0.1/')", "nil"},
        {"http.attach_event(config, 'on_asyn_http_error', print)", "nil"},
        {"http.close(md5)", ""},
        {"httpfile.is_requesting(http)", "nil"},
        {"httpfile.request_file(5, 1, 'http://h/', {}, 'C:\\\\x')", "nil"},
    });
    // No error was collected from any of these calls.
    EXPECT_TRUE(Errors().empty());
}

}  // namespace
