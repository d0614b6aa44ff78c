/*
 * Maps the library's numeric codes to fixed texts and passes every other number to the system's
 * message table. Library codes and system errors share one per-thread last-error slot and one
 * lookup, so a caller handles both the same way.
 */
#include "utility/error.h"

#include "platform/win32.h"

namespace zu::error {
namespace {
// One row of the lookup: a library code and its text, a string literal that lives for the whole
// run.
struct CodeText {
    std::uint32_t code;
    const wchar_t* text;
};

// The texts are the library's own, spelling included: callers and logs compare them.
const CodeText kTexts[] = {
    {0, L"success"},
    {20100001, L"wrong input parameter"},
    {20100002, L"wrong format"},
    {20100003, L"input path isn't symlink"},
    {20100004, L"file is invalid"},
    {20100005, L"file io error"},
    {20100006, L"buffer is insufficient"},
    {20100007, L"character is invalid"},
    {20100008, L"logic errror"},
    {20100009, L"no memory"},
    {20100010, L"too many timer"},
    {20100011, L"invalid timer id"},
    {20100012, L"rsa internal error"},
    {20100013, L"not permit to call this function"},
    {20100014, L"invalid rsa public key"},
    {20100015, L"invalid aes key"},
    {20100016, L"invalid PEL version"},
    {20100017, L"rsa not initilized"},
    {20101001, L"duplicate message version"},
    {20101002, L"wrong message definition"},
    {20101003, L"invalid message field"},
    {20101004, L"not enough buffer size"},
    {20101005, L"invalid string size"},
    {20101006, L"invalid array size"},
    {20102000, L"invalid packet"},
    {20102001, L"invalid udt command"},
    {20102002, L"wrong net state"},
    {20102003, L"fail to syn"},
    {20102004, L"too many persist retry"},
    {20102005, L"too many retransmit retry"},
    {20102006, L"serious packet lost"},
    {25000001, L"type is invalid"},
    {25000002, L"map is empty"},
    {25000003, L"map mismatch"},
    {25000004, L"int value is invalid"},
    {25000005, L"io expect bytes failed"},
    {25000006, L"decode nothing"},
    {25000007, L"list invalid"},
    {25000008, L"xml format invalid"},
    {25000009, L"xml is not uft-8"},
    {25000010, L"xml <item> not in a map"},
    {25000011, L"xml <item> no key"},
    {25000012, L"xml has unknown element"},
    {25000017, L"bencoding format invalid"},
    {25000018, L"zip failed"},
    {25000019, L"unzip failed"},
    {25000020, L"hex string is invalid"},
    {25000021, L"format is invalid"},
    {26000001, L"connection is closed gracefully"},
    {26000002, L"http redirect loop for 5 times"},
    {26000003, L"http redirect url is invalid"},
    {26000004, L"http header is invalid"},
};
}  // namespace

// Library codes go into the same per-thread slot as system codes, so GetLastError reads either
// kind back.
void set_last_error(std::uint32_t code) {
    SetLastError(code);
}

// The table is searched row by row first, so a code listed there never reaches the system. Any
// number not in the table is formatted by the system with language 0 into a 260-unit buffer.
std::wstring get_error_message(std::uint32_t code) {
    for (const CodeText& entry : kTexts) {
        if (entry.code == code) {
            return entry.text;
        }
    }
    // Zeroed so that a failed format, which writes nothing, yields an empty text rather than
    // garbage.
    wchar_t buffer[260] = {};
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   buffer, 260, nullptr);
    std::wstring text(buffer);
    // System messages end in a line break; cutting at the first carriage return drops it, so
    // "Access is denied.\r\n" becomes "Access is denied.".
    const std::size_t cr = text.find(L'\r');
    if (cr != std::wstring::npos) {
        text.resize(cr);
    }
    return text;
}

std::wstring get_last_error_message() {
    // The value is read once, as the argument, before the lookup runs and can change it.
    return get_error_message(GetLastError());
}

}  // namespace zu::error
