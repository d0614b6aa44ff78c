// Ordering of names by the pinyin initials of their Chinese characters: the initials form of
// GB2312 text and the comparison of wide names built on it. Stateless, any thread.
#pragma once

#include <string>

namespace download {

// The text with every GB2312 character of levels 1 and 2 replaced by its pinyin initial
// (lower case for level 1, upper case or "[" for level 2); other bytes copied. Always true.
bool GetPinyinInitials(const std::string& gb2312, std::string& initials);

// Negative when `a` sorts before `b`, 0 when equal: two non-ASCII characters by their pinyin
// initials (then by code unit), other characters with ASCII case ignored; a text sorts
// before the longer texts it begins.
int ComparePinyin(const std::wstring& a, const std::wstring& b);

}  // namespace download
