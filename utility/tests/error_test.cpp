/*
 * Checks that get_error_message turns library codes and system codes into text, answering an empty
 * string where neither the library nor the system has any, and that set_last_error stores its code
 * where the thread's GetLastError reads it.
 */
#include "utility/error.h"

#include <gtest/gtest.h>

#include "platform/win32.h"

TEST(ErrorMessages, LibraryAndSystemCodes) {
    struct Case {
        std::uint32_t code;
        const wchar_t* text;
    } cases[] = {
        {0, L"success"},
        {20100001, L"wrong input parameter"},
        {20100008, L"logic errror"},
        {25000009, L"xml is not uft-8"},
        {26000002, L"http redirect loop for 5 times"},
        {25000013, L""},  // no text of the library's own, and none of the system's
        {20100018, L""},
        {20100019, L""},
        {2, L"The system cannot find the file specified."},  // line break cut off
    };
    // Each code is streamed into its failure, so a wrong text names the code that gave it.
    for (const auto& c : cases) {
        EXPECT_EQ(zu::error::get_error_message(c.code), c.text) << c.code;
    }
}

TEST(ErrorMessages, LastErrorIsTheThreads) {
    zu::error::set_last_error(zu::error::wrong_format);
    EXPECT_EQ(GetLastError(), 20100002u);
    EXPECT_EQ(zu::error::get_last_error_message(), L"wrong format");
}
