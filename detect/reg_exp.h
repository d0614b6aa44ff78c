// Regular-expression extract of the detection expressions, in the dialect of the class
// library's pattern class: match groups in braces, plain grouping in parentheses, greedy and
// non-greedy repeats, '!' as "not followed by", back-references \0 to \9 and the letter
// abbreviations \a \b \c \d \h \n \q \w \z. Stateless; any thread.
#pragma once

#include <string>

namespace vestibar {

// Text of the first match group of the leftmost match of pattern in value (case-sensitive).
// Empty when the pattern does not compile, nothing matches, the match has no group, or the
// search runs out of its step budget (a hostile pattern never hangs the caller).
std::wstring ExtractWithRegExp(const std::wstring& value, const std::wstring& pattern);

}  // namespace vestibar
