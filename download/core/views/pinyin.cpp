/*
 * Maps GB2312 text to pinyin initials and orders wide strings by them. GetPinyinInitials walks the
 * bytes: a level-1 character's letter comes from a scan of the boundary table, a level-2
 * character's from the included per-position table, and any other byte or pair is copied.
 * ComparePinyin converts two differing non-ASCII characters to GBK one at a time, compares their
 * initials ignoring ASCII case, and falls back to code order on a tie.
 */
#include "download/core/views/pinyin.h"

#include <cstddef>
#include <iterator>

#include "utility/text.h"

namespace download {
namespace {

// Initial letter of each level-2 character (areas 56 to 87), in code order.
constexpr char kLevel2Initials[] =
#include "download/core/views/data/pinyin_level2_table.inc"
    ;
// 3008 is 32 areas of 94 positions, the same range the level-2 lookup checks before indexing.
static_assert(sizeof(kLevel2Initials) == 3008 + 1);

// First code (area x 100 + position) of each initial among the level-1 characters.
struct Boundary {
    int code;
    char letter;
};
constexpr Boundary kLevel1[] = {
    {1601, 'a'}, {1637, 'b'}, {1833, 'c'}, {2078, 'd'}, {2274, 'e'}, {2302, 'f'},
    {2433, 'g'}, {2594, 'h'}, {2787, 'j'}, {3106, 'k'}, {3212, 'l'}, {3472, 'm'},
    {3635, 'n'}, {3722, 'o'}, {3730, 'p'}, {3858, 'q'}, {4027, 'r'}, {4086, 's'},
    {4390, 't'}, {4558, 'w'}, {4684, 'x'}, {4925, 'y'}, {5249, 'z'},
};
constexpr int kLevel1First = 1601;
constexpr int kLevel1Last = 5589;

// Keeps the letter of the last boundary not above `code`; for example, 1700 passes 1601 and 1637
// and stops at 1833, giving 'b'.
char Level1Letter(int code) {
    char letter = kLevel1[0].letter;
    for (const Boundary& boundary : kLevel1) {
        if (boundary.code > code) {
            break;
        }
        letter = boundary.letter;
    }
    return letter;
}

wchar_t FoldAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

char FoldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The initials form of one character.
std::string InitialsOf(wchar_t c) {
    std::string gbk;
    zu::text::utf16_to_gbk(&c, 1, gbk);
    std::string initials;
    GetPinyinInitials(gbk, initials);
    return initials;
}

// Byte-wise, ASCII case ignored.
int CompareFolded(const std::string& a, const std::string& b) {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const int d = static_cast<unsigned char>(FoldAscii(a[i])) -
                      static_cast<unsigned char>(FoldAscii(b[i]));
        if (d != 0) {
            return d;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool GetPinyinInitials(const std::string& gb2312, std::string& initials) {
    initials.clear();
    const std::size_t size = gb2312.size();
    for (std::size_t i = 0; i < size;) {
        const auto byte = static_cast<unsigned char>(gb2312[i]);
        const auto next = i + 1 < size ? static_cast<unsigned char>(gb2312[i + 1]) : 0;
        // A lone trailing byte has `next` 0, so it is copied as a single byte rather than read
        // past the end.
        if (byte < 0xA1 || next < 0xA1) {
            initials += gb2312[i];
            ++i;
            continue;
        }
        // Example: bytes 0xB0 0xA1 give (176-160)*100 + (161-160) = 1601, the first level-1 code.
        const int code = (byte - 160) * 100 + (next - 160);
        if (code >= kLevel1First && code <= kLevel1Last) {
            initials += Level1Letter(code);
        } else {
            // Area 56 starts at lead byte 216, so 0xD8 0xA1 gives index 0; codes outside both
            // levels give an index out of range and are copied unchanged.
            const int index = (byte - 216) * 94 + (next - 161);
            if (index >= 0 && index < 3008) {
                initials += kLevel2Initials[index];
            } else {
                initials += gb2312[i];
                initials += gb2312[i + 1];
            }
        }
        i += 2;
    }
    return true;
}

int ComparePinyin(const std::wstring& a, const std::wstring& b) {
    std::size_t i = 0;
    for (; i < a.size() && i < b.size(); ++i) {
        const wchar_t x = a[i];
        const wchar_t y = b[i];
        // Only when both characters are non-ASCII are initials compared; a mixed pair compares by
        // folded code.
        if (x >= 0x80 && y >= 0x80) {
            // The same character has the same initials.
            if (x == y) {
                continue;
            }
            if (const int d = CompareFolded(InitialsOf(x), InitialsOf(y)); d != 0) {
                return d;
            }
            return static_cast<int>(x) - static_cast<int>(y);
        }
        if (const int d = static_cast<int>(FoldAscii(x)) - static_cast<int>(FoldAscii(y)); d != 0) {
            return d;
        }
    }
    // When one string is a prefix of the other, its missing character counts as 0, so the shorter
    // one sorts first.
    const wchar_t x = i < a.size() ? a[i] : L'\0';
    const wchar_t y = i < b.size() ? b[i] : L'\0';
    return static_cast<int>(x) - static_cast<int>(y);
}

}  // namespace download
