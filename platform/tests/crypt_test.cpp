/*
 * Tests the machine's data protection calls through small helpers: Protect and Unprotect wrap
 * CryptProtectData and CryptUnprotectData, BlobOf points a DATA_BLOB at a string's bytes, and
 * LocalBytes owns each buffer the calls return. Every test creates a ScopedMachine before sealing,
 * and sealed data is expected to open only under the same machine. The cases cover round trips of
 * data, description and entropy, the key file's mode, refusal of changed or foreign input, a key
 * created by threads and a forked process at once, and null arguments.
 */
#include "platform/crypt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/text.h"

namespace {

using platform::testing::ScopedMachine;

// Holds an output blob from the crypt calls and releases it with LocalFree when it goes out of
// scope, so a test never frees it by hand.
struct LocalBytes {
    DATA_BLOB blob{0, nullptr};
    ~LocalBytes() { LocalFree(blob.pbData); }
    // Copies exactly cbData bytes, so embedded NUL bytes survive the comparison.
    std::string Text() const {
        return std::string(reinterpret_cast<char*>(blob.pbData), blob.cbData);
    }
};

// The blob points into the string's own buffer without copying, so the string must outlive every
// use of the blob.
DATA_BLOB BlobOf(std::string& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

// Arguments are taken by value so BlobOf can point at mutable local copies.
bool Protect(std::string plain, LocalBytes& out, std::string entropy = {},
             const wchar_t* description = nullptr) {
    DATA_BLOB in = BlobOf(plain);
    DATA_BLOB extra = BlobOf(entropy);
    // Empty entropy is passed as null rather than as a zero-length blob; UI_FORBIDDEN keeps the
    // call from prompting.
    return CryptProtectData(&in, description, entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out.blob) == TRUE;
}

bool Unprotect(std::string sealed, LocalBytes& out, std::string entropy = {},
               std::wstring* description = nullptr) {
    DATA_BLOB in = BlobOf(sealed);
    DATA_BLOB extra = BlobOf(entropy);
    LPWSTR text = nullptr;
    // The description is requested only when the caller supplied somewhere to store it.
    const BOOL ok = CryptUnprotectData(&in, description != nullptr ? &text : nullptr,
                                       entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &out.blob);
    // Text is non-null only if its address was passed, which means description is non-null here;
    // the returned string is copied before being freed.
    if (text != nullptr) {
        *description = text;
        LocalFree(text);
    }
    return ok == TRUE;
}

TEST(CryptProtect, RoundTripsDataDescriptionAndEntropy) {
    ScopedMachine machine;
    for (const std::string& plain :
         {std::string("secret password"), std::string(), std::string("\0bin\xff", 5)}) {
        LocalBytes sealed;
        ASSERT_TRUE(Protect(plain, sealed, "salt", L"proxy"));
        // An empty plaintext would be found at offset 0, so the check is skipped for it.
        if (!plain.empty()) {
            EXPECT_EQ(sealed.Text().find(plain), std::string::npos);
        }
        LocalBytes opened;
        std::wstring description;
        ASSERT_TRUE(Unprotect(sealed.Text(), opened, "salt", &description));
        EXPECT_EQ(opened.Text(), plain);
        EXPECT_EQ(description, L"proxy");
    }
}

TEST(CryptProtect, KeyFileIsPrivateAndStable) {
    ScopedMachine machine;
    LocalBytes first;
    // Sealing first makes sure the user's key file exists before its mode is checked.
    ASSERT_TRUE(Protect("abc", first));
    std::string host;
    const std::wstring path = L"C:\\users\\" + platform::MachineUserName() +
                              L"\\AppData\\Roaming\\Microsoft\\Protect\\user.key";
    ASSERT_TRUE(platform::ToHostPath(path.c_str(), host));
    struct stat status {};
    ASSERT_EQ(::stat(host.c_str(), &status), 0);
    // Only the owner's read and write bits may be set.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    LocalBytes opened;
    ASSERT_TRUE(Unprotect(first.Text(), opened));
    EXPECT_EQ(opened.Text(), "abc");
}

TEST(CryptProtect, RefusesChangedDataWrongEntropyAndAnotherKey) {
    std::string sealed;
    {
        ScopedMachine machine;
        LocalBytes out;
        ASSERT_TRUE(Protect("hunter2", out, "e1"));
        sealed = out.Text();
        // Flips the lowest bit of every seventh byte (offsets 0, 7, 14, ...); each changed copy
        // must fail with ERROR_INVALID_DATA and leave no output buffer.
        for (std::size_t i = 0; i < sealed.size(); i += 7) {
            std::string flipped = sealed;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
            LocalBytes opened;
            EXPECT_FALSE(Unprotect(flipped, opened, "e1")) << i;
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
            EXPECT_EQ(opened.blob.pbData, nullptr);
        }
        LocalBytes opened;
        EXPECT_FALSE(Unprotect(sealed, opened, "e2"));
        EXPECT_FALSE(Unprotect(sealed, opened));
        // Wrong entropy, missing entropy, a blob cut to 10 bytes and text that was never sealed
        // must all be refused.
        EXPECT_FALSE(Unprotect(sealed.substr(0, 10), opened, "e1"));
        EXPECT_FALSE(Unprotect("plain text never protected", opened));
    }
    // A fresh machine is created after the first is destroyed, so the blob sealed under the first
    // must not open here.
    ScopedMachine other;
    LocalBytes opened;
    EXPECT_FALSE(Unprotect(sealed, opened, "e1"));
    EXPECT_EQ(opened.blob.pbData, nullptr);
}

// The first key of a user is made by many sealers at once: threads of this process and another
// process. Every seal succeeds and every secret opens with the key that stays.
TEST(CryptProtect, KeyMadeByManyAtOnceOpensEverySecret) {
    constexpr int kRounds = 40;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ScopedMachine machine;
        const std::string childOut = machine.Folder() + "/child.sealed";
        // The other process starts before this one's threads, so it forks a single thread.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            LocalBytes sealed;
            const bool ok = Protect("from the child", sealed);
            std::ofstream(childOut, std::ios::binary) << sealed.Text();
            ::_exit(ok ? 0 : 1);
        }
        std::vector<std::string> sealed(kThreads);
        // Ints rather than vector<bool>, whose packed bits would make writes from different
        // threads touch the same storage.
        std::vector<int> ok(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                LocalBytes out;
                // Half of them open something first, which makes the key on that road.
                if (i % 2 == 1) {
                    LocalBytes ignored;
                    Unprotect("not sealed", ignored);
                }
                ok[static_cast<std::size_t>(i)] = Protect("secret " + std::to_string(i), out);
                sealed[static_cast<std::size_t>(i)] = out.Text();
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The child exits 0 only if its seal succeeded.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int i = 0; i < kThreads; ++i) {
            ASSERT_TRUE(ok[static_cast<std::size_t>(i)]) << i;
            LocalBytes opened;
            ASSERT_TRUE(Unprotect(sealed[static_cast<std::size_t>(i)], opened)) << i;
            EXPECT_EQ(opened.Text(), "secret " + std::to_string(i));
        }
        std::ifstream in(childOut, std::ios::binary);
        const std::string fromChild{std::istreambuf_iterator<char>(in), {}};
        LocalBytes opened;
        ASSERT_TRUE(Unprotect(fromChild, opened));
        EXPECT_EQ(opened.Text(), "from the child");
    }
}

TEST(CryptProtect, NullArgumentsFail) {
    ScopedMachine machine;
    DATA_BLOB out{0, nullptr};
    EXPECT_FALSE(CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A blob that claims four bytes but has a null pointer must be rejected too.
    DATA_BLOB in{4, nullptr};
    EXPECT_FALSE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
}

}  // namespace
