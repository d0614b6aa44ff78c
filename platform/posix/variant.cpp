// VARIANT: initialisation, clearing, copying and type changes.
// One file on purpose: the conversion table of VariantChangeType reads as one whole.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <limits>
#include <string>

#include "platform/com.h"

namespace {

// Masks off the flag bits such as VT_ARRAY and VT_BYREF before matching, so an array or a
// reference of a listed type also counts as known.
bool IsKnownType(VARTYPE vt) {
    switch (vt & VT_TYPEMASK) {
        case VT_EMPTY:
        case VT_NULL:
        case VT_I2:
        case VT_I4:
        case VT_R4:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
        case VT_BSTR:
        case VT_DISPATCH:
        case VT_ERROR:
        case VT_BOOL:
        case VT_VARIANT:
        case VT_UNKNOWN:
        case VT_DECIMAL:
        case VT_I1:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_I8:
        case VT_UI8:
        case VT_INT:
        case VT_UINT:
        case VT_RECORD:
            return true;
        default:
            return false;
    }
}

// A number read from a variant, in the widest form that keeps it exactly.
struct Number {
    // kind says which of i, u or d holds the value; the other two stay zero.
    enum Kind { Signed, Unsigned, Real } kind = Signed;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    // Set only for values read from VT_BOOL, so that true (-1) becomes the target's all-ones value
    // in ToUnsigned instead of overflowing.
    bool fromBool = false;
};

Number Signed(std::int64_t v) {
    Number n;
    n.kind = Number::Signed;
    n.i = v;
    return n;
}
Number Unsigned(std::uint64_t v) {
    Number n;
    n.kind = Number::Unsigned;
    n.u = v;
    return n;
}
Number Real(double v) {
    Number n;
    n.kind = Number::Real;
    n.d = v;
    return n;
}

// The 96-bit magnitude is Hi32 times 2^64 plus Lo64, then divided by ten scale times: Lo64 = 12345
// with scale 2 gives 123.45. Large magnitudes lose precision in the double.
double DecimalToDouble(const DECIMAL& dec) {
    double value =
        static_cast<double>(dec.Hi32) * 18446744073709551616.0 + static_cast<double>(dec.Lo64);
    for (int i = 0; i < dec.scale; ++i) {
        value /= 10.0;
    }
    return (dec.sign & DECIMAL_NEG) ? -value : value;
}

// A null pointer reads as empty text.
std::wstring Trim(const wchar_t* text) {
    std::wstring s = text != nullptr ? text : L"";
    std::size_t begin = 0;
    while (begin < s.size() && std::iswspace(static_cast<wint_t>(s[begin])))
        ++begin;
    std::size_t end = s.size();
    while (end > begin && std::iswspace(static_cast<wint_t>(s[end - 1])))
        --end;
    return s.substr(begin, end - begin);
}

// Parses a number as VariantChangeType reads text: optional sign, digits with an optional
// fraction and exponent, or "&H" (hex) and "&O" (octal) integers. Surrounding blanks allowed.
HRESULT ParseNumber(const wchar_t* text, Number& out) {
    std::wstring s = Trim(text);
    // The prefix needs at least one character after it: "&H" alone goes on to the decimal path,
    // which finds no digits and fails.
    if (s.size() > 2 && s[0] == L'&' &&
        (s[1] == L'H' || s[1] == L'h' || s[1] == L'O' || s[1] == L'o')) {
        const int base = (s[1] == L'H' || s[1] == L'h') ? 16 : 8;
        std::uint64_t value = 0;
        for (std::size_t i = 2; i < s.size(); ++i) {
            int digit = -1;
            wchar_t c = s[i];
            if (c >= L'0' && c <= L'9')
                digit = c - L'0';
            else if (base == 16 && c >= L'a' && c <= L'f')
                digit = c - L'a' + 10;
            else if (base == 16 && c >= L'A' && c <= L'F')
                digit = c - L'A' + 10;
            if (digit < 0 || digit >= base)
                return DISP_E_TYPEMISMATCH;
            // Rejects a value that one more digit would push past 64 bits; in hex anything above
            // 2^60 - 1 before the shift. "&HFF" gives Unsigned 255 and "&O17" gives 15.
            if (value > (std::numeric_limits<std::uint64_t>::max() >> (base == 16 ? 4 : 3))) {
                return DISP_E_OVERFLOW;
            }
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
        out = Unsigned(value);
        return S_OK;
    }
    std::size_t pos = 0;
    bool negative = false;
    if (pos < s.size() && (s[pos] == L'+' || s[pos] == L'-')) {
        negative = s[pos] == L'-';
        ++pos;
    }
    const std::size_t digitsBegin = pos;
    while (pos < s.size() && std::iswdigit(static_cast<wint_t>(s[pos])))
        ++pos;
    // Digits on both sides of the point are counted together, so ".5" and "5." are numbers and "."
    // is not.
    std::size_t digits = pos - digitsBegin;
    bool integral = true;
    if (pos < s.size() && s[pos] == L'.') {
        integral = false;
        ++pos;
        const std::size_t fractionBegin = pos;
        while (pos < s.size() && std::iswdigit(static_cast<wint_t>(s[pos])))
            ++pos;
        digits += pos - fractionBegin;
    }
    if (digits == 0) {
        return DISP_E_TYPEMISMATCH;
    }
    if (pos < s.size() && (s[pos] == L'e' || s[pos] == L'E')) {
        integral = false;
        ++pos;
        if (pos < s.size() && (s[pos] == L'+' || s[pos] == L'-'))
            ++pos;
        const std::size_t expBegin = pos;
        while (pos < s.size() && std::iswdigit(static_cast<wint_t>(s[pos])))
            ++pos;
        if (pos == expBegin)
            return DISP_E_TYPEMISMATCH;
    }
    // Anything left over, such as "12abc" or an inner blank, makes the whole text a mismatch.
    if (pos != s.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    // Integral text is read exactly: "-12" becomes Signed(-12) and "18446744073709551615"
    // Unsigned; longer text, or a negative below INT64_MIN, goes on to the double path.
    if (integral) {
        // Exact for the 64-bit integer types.
        std::uint64_t value = 0;
        bool fits = true;
        for (std::size_t i = digitsBegin; i < s.size(); ++i) {
            const unsigned digit = static_cast<unsigned>(s[i] - L'0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (fits && !negative) {
            out = Unsigned(value);
            return S_OK;
        }
        if (fits &&
            value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            // 0 - value wraps in unsigned arithmetic, so value 2^63 gives INT64_MIN.
            out = Signed(static_cast<std::int64_t>(0 - value));
            return S_OK;
        }
    }
    // Fractions, exponents and integers too large for 64 bits are read by wcstod: "1.5e3" gives
    // Real(1500), while a result too large for a double is an overflow.
    out = Real(std::wcstod(s.c_str(), nullptr));
    if (std::isinf(out.d)) {
        return DISP_E_OVERFLOW;
    }
    return S_OK;
}

// Reads a numeric or text value; DISP_E_TYPEMISMATCH for types without a number.
HRESULT ReadNumber(const VARIANT& v, Number& out) {
    // Only exact types are read: Convert dereferences by-reference values before they get here,
    // and VT_NULL, VT_DATE, VT_ERROR and objects have no number.
    switch (v.vt) {
        case VT_EMPTY:
            out = Signed(0);
            return S_OK;
        case VT_I1:
            out = Signed(static_cast<std::int8_t>(v.cVal));
            return S_OK;
        case VT_I2:
            out = Signed(v.iVal);
            return S_OK;
        case VT_I4:
            out = Signed(v.lVal);
            return S_OK;
        case VT_INT:
            out = Signed(v.intVal);
            return S_OK;
        case VT_I8:
            out = Signed(v.llVal);
            return S_OK;
        case VT_UI1:
            out = Unsigned(v.bVal);
            return S_OK;
        case VT_UI2:
            out = Unsigned(v.uiVal);
            return S_OK;
        case VT_UI4:
            out = Unsigned(v.ulVal);
            return S_OK;
        case VT_UINT:
            out = Unsigned(v.uintVal);
            return S_OK;
        case VT_UI8:
            out = Unsigned(v.ullVal);
            return S_OK;
        case VT_R4:
            out = Real(v.fltVal);
            return S_OK;
        case VT_R8:
            out = Real(v.dblVal);
            return S_OK;
        case VT_CY:
            // Currency is a count of ten-thousandths: 15000 reads as 1.5.
            out = Real(static_cast<double>(v.cyVal.int64) / 10000.0);
            return S_OK;
        case VT_DECIMAL:
            out = Real(DecimalToDouble(v.decVal));
            return S_OK;
        case VT_BOOL:
            // VARIANT_TRUE is -1, so true converts to -1 in every signed target.
            out = Signed(v.boolVal != 0 ? -1 : 0);
            out.fromBool = true;
            return S_OK;
        case VT_BSTR:
            return ParseNumber(v.bstrVal, out);
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

// Rounds half to even, as the automation conversions do.
double RoundEven(double d) {
    // nearbyint rounds to nearest with ties to even under the default rounding mode: 2.5 gives 2,
    // 3.5 gives 4.
    return std::nearbyint(d);
}

// Checks that n fits [min, max] and stores it in out; out is left untouched on overflow.
HRESULT ToSigned(const Number& n, std::int64_t min, std::int64_t max, std::int64_t& out) {
    switch (n.kind) {
        case Number::Signed:
            if (n.i < min || n.i > max)
                return DISP_E_OVERFLOW;
            out = n.i;
            return S_OK;
        case Number::Unsigned:
            if (n.u > static_cast<std::uint64_t>(max))
                return DISP_E_OVERFLOW;
            out = static_cast<std::int64_t>(n.u);
            return S_OK;
        case Number::Real: {
            if (std::isnan(n.d))
                return DISP_E_OVERFLOW;
            // For VT_I1, 127.5 rounds to 128 and overflows, while 126.5 rounds to 126 and is
            // stored.
            const double r = RoundEven(n.d);
            // -min is a power of two and exact as a double; r is integral.
            if (!(r >= static_cast<double>(min) && r < -static_cast<double>(min))) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::int64_t>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToUnsigned(const Number& n, std::uint64_t max, std::uint64_t& out) {
    switch (n.kind) {
        case Number::Signed:
            // From VT_BOOL, true gives 255 in VT_UI1 and 65535 in VT_UI2.
            if (n.fromBool) {
                // True is all bits set in the target's width.
                out = n.i != 0 ? max : 0;
                return S_OK;
            }
            // Negative values never fit an unsigned target, except true from VT_BOOL above.
            if (n.i < 0 || static_cast<std::uint64_t>(n.i) > max)
                return DISP_E_OVERFLOW;
            out = static_cast<std::uint64_t>(n.i);
            return S_OK;
        case Number::Unsigned:
            if (n.u > max)
                return DISP_E_OVERFLOW;
            out = n.u;
            return S_OK;
        case Number::Real: {
            if (std::isnan(n.d))
                return DISP_E_OVERFLOW;
            const double r = RoundEven(n.d);
            // max + 1.0 is exact for every width used here, 2^64 included, so 255.4 passes for
            // VT_UI1 while 255.5 rounds to 256 and overflows.
            if (r < 0 || r >= static_cast<double>(max) + 1.0) {
                return DISP_E_OVERFLOW;
            }
            out = static_cast<std::uint64_t>(r);
            return S_OK;
        }
    }
    return DISP_E_TYPEMISMATCH;
}

double ToDouble(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return static_cast<double>(n.i);
        case Number::Unsigned:
            return static_cast<double>(n.u);
        case Number::Real:
            return n.d;
    }
    return 0;
}

// Used for VT_BOOL targets: any nonzero value, NaN included, becomes VARIANT_TRUE.
bool IsZero(const Number& n) {
    switch (n.kind) {
        case Number::Signed:
            return n.i == 0;
        case Number::Unsigned:
            return n.u == 0;
        case Number::Real:
            return n.d == 0;
    }
    return true;
}

// Narrows n into the field of out that vt selects. The field is written even when the range check
// fails, but out.vt is set only on success, so the caller sees a type change only with a stored
// value.
HRESULT StoreNumber(const Number& n, VARTYPE vt, VARIANT& out) {
    std::int64_t s = 0;
    std::uint64_t u = 0;
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_I1:
            hr = ToSigned(n, INT8_MIN, INT8_MAX, s);
            out.cVal = static_cast<CHAR>(s);
            break;
        case VT_I2:
            hr = ToSigned(n, INT16_MIN, INT16_MAX, s);
            out.iVal = static_cast<SHORT>(s);
            break;
        case VT_I4:
            hr = ToSigned(n, INT32_MIN, INT32_MAX, s);
            out.lVal = static_cast<LONG>(s);
            break;
        case VT_INT:
            hr = ToSigned(n, INT32_MIN, INT32_MAX, s);
            out.intVal = static_cast<INT>(s);
            break;
        case VT_I8:
            hr = ToSigned(n, INT64_MIN, INT64_MAX, s);
            out.llVal = s;
            break;
        case VT_UI1:
            hr = ToUnsigned(n, UINT8_MAX, u);
            out.bVal = static_cast<BYTE>(u);
            break;
        case VT_UI2:
            hr = ToUnsigned(n, UINT16_MAX, u);
            out.uiVal = static_cast<USHORT>(u);
            break;
        case VT_UI4:
            hr = ToUnsigned(n, UINT32_MAX, u);
            out.ulVal = static_cast<ULONG>(u);
            break;
        case VT_UINT:
            hr = ToUnsigned(n, UINT32_MAX, u);
            out.uintVal = static_cast<UINT>(u);
            break;
        case VT_UI8:
            hr = ToUnsigned(n, UINT64_MAX, u);
            out.ullVal = u;
            break;
        case VT_R4: {
            const double d = ToDouble(n);
            // Only finite values beyond FLT_MAX overflow; infinities and NaN pass through to the
            // float unchanged.
            if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
                return DISP_E_OVERFLOW;
            out.fltVal = static_cast<float>(d);
            break;
        }
        case VT_R8:
            out.dblVal = ToDouble(n);
            break;
        case VT_CY: {
            // Currency keeps ten-thousandths rounded half to even: 1.23456 becomes 12345.6 and
            // then 12346; the bounds are -2^63 and 2^63, both exact as doubles.
            const double scaled = RoundEven(ToDouble(n) * 10000.0);
            if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) {
                return DISP_E_OVERFLOW;
            }
            out.cyVal.int64 = static_cast<LONGLONG>(scaled);
            break;
        }
        case VT_BOOL:
            out.boolVal = IsZero(n) ? VARIANT_FALSE : VARIANT_TRUE;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    if (FAILED(hr)) {
        return hr;
    }
    out.vt = vt;
    return S_OK;
}

// %G picks fixed or exponent form with at most digits significant digits and drops trailing zeros:
// with 15 digits, 0.1 prints as 0.1 and 1e20 as 1E+20.
std::wstring FormatReal(double d, int digits) {
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"%.*G", digits, d);
    return buffer;
}

// The text form of a value, as VariantChangeType writes it (en-US).
HRESULT ToText(const VARIANT& v, USHORT flags, std::wstring& out) {
    wchar_t buffer[64];
    switch (v.vt) {
        case VT_EMPTY:
            out.clear();
            return S_OK;
        case VT_BSTR:
            // SysStringLen gives the length, so embedded null characters are kept; a null BSTR
            // gives empty text.
            out.assign(v.bstrVal != nullptr ? v.bstrVal : L"", SysStringLen(v.bstrVal));
            return S_OK;
        case VT_BOOL:
            // With either flag, true prints as "True"; otherwise as the number -1.
            if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
                out = v.boolVal != 0 ? L"True" : L"False";
            } else {
                out = v.boolVal != 0 ? L"-1" : L"0";
            }
            return S_OK;
        case VT_R4:
            out = FormatReal(v.fltVal, 7);
            return S_OK;
        case VT_R8:
            out = FormatReal(v.dblVal, 15);
            return S_OK;
        case VT_DECIMAL:
            out = FormatReal(DecimalToDouble(v.decVal), 15);
            return S_OK;
        case VT_CY: {
            // Splits ten-thousandths into whole and fraction: -12500 gives whole -1 and fraction
            // 2500, printed as "-1.25" once trailing zeros go. When whole is 0 the sign is written
            // by hand, so -5000 prints "-0.5".
            const long long whole = v.cyVal.int64 / 10000;
            long long fraction = v.cyVal.int64 % 10000;
            const bool negative = v.cyVal.int64 < 0;
            if (fraction < 0)
                fraction = -fraction;
            std::swprintf(buffer, 64, L"%s%lld", negative && whole == 0 ? L"-" : L"", whole);
            out = buffer;
            if (fraction != 0) {
                std::swprintf(buffer, 64, L".%04lld", fraction);
                std::wstring f = buffer;
                while (f.back() == L'0')
                    f.pop_back();
                out += f;
            }
            return S_OK;
        }
        // The remaining numeric types are integers and print exactly; types without a number, such
        // as VT_NULL or VT_DATE, are a mismatch.
        default: {
            Number n;
            HRESULT hr = ReadNumber(v, n);
            if (FAILED(hr)) {
                return DISP_E_TYPEMISMATCH;
            }
            if (n.kind == Number::Signed) {
                std::swprintf(buffer, 64, L"%lld", static_cast<long long>(n.i));
            } else {
                std::swprintf(buffer, 64, L"%llu", static_cast<unsigned long long>(n.u));
            }
            out = buffer;
            return S_OK;
        }
    }
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    // Compared with wcscasecmp, which follows the current C locale.
    return wcscasecmp(a.c_str(), b) == 0;
}

// The default value of a dispatch object (its DISPID_VALUE property).
HRESULT DefaultValue(IDispatch* dispatch, VARIANT& out) {
    // Reads property DISPID_VALUE with no arguments; any failure from Invoke is reported as
    // DISP_E_TYPEMISMATCH and out is left cleared.
    if (dispatch == nullptr) {
        return DISP_E_TYPEMISMATCH;
    }
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VariantInit(&out);
    HRESULT hr = dispatch->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                  &none, &out, nullptr, nullptr);
    if (FAILED(hr)) {
        VariantClear(&out);
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out, int depth);

// Converts a plain (not by-reference) value into a fresh variant `out`.
HRESULT ConvertValue(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out, int depth) {
    // The same type always means a copy, arrays and references included, so VariantCopy's rules
    // apply.
    if (src.vt == vt) {
        return VariantCopy(&out, &src);
    }
    // Otherwise arrays convert to nothing, and no target may be an array or a reference.
    if ((src.vt & VT_ARRAY) || (vt & (VT_ARRAY | VT_BYREF))) {
        return DISP_E_TYPEMISMATCH;
    }
    // An object converts through its default value unless the flags forbid it or the target keeps
    // it as an object. depth is shared with Convert, so a chain of objects whose values are
    // objects fails once depth passes 8 instead of recursing without end.
    if (src.vt == VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY) {
        if (flags & VARIANT_NOVALUEPROP) {
            return DISP_E_TYPEMISMATCH;
        }
        if (depth > 8) {
            return DISP_E_TYPEMISMATCH;
        }
        VARIANT value;
        HRESULT hr = DefaultValue(src.pdispVal, value);
        if (FAILED(hr)) {
            return hr;
        }
        hr = Convert(value, flags, vt, out, depth + 1);
        // The default value is owned here and cleared whether or not the conversion succeeded.
        VariantClear(&value);
        return hr;
    }
    switch (vt) {
        case VT_EMPTY:
            // Any source converts to VT_EMPTY, dropping its value; src itself is not cleared.
            out.vt = VT_EMPTY;
            return S_OK;
        case VT_NULL:
            return DISP_E_TYPEMISMATCH;
        case VT_UNKNOWN:
        case VT_DISPATCH: {
            // Empty converts to a null pointer of the target type.
            if (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH && src.vt != VT_EMPTY) {
                return DISP_E_TYPEMISMATCH;
            }
            IUnknown* object = src.vt == VT_EMPTY ? nullptr : src.punkVal;
            void* result = nullptr;
            if (object != nullptr) {
                // QueryInterface hands back a new reference in result, which out now owns.
                HRESULT hr = object->QueryInterface(vt == VT_UNKNOWN ? IID_IUnknown : IID_IDispatch,
                                                    &result);
                if (FAILED(hr)) {
                    return hr;
                }
            }
            out.vt = vt;
            out.punkVal = static_cast<IUnknown*>(result);
            return S_OK;
        }
        case VT_BSTR: {
            std::wstring text;
            HRESULT hr = ToText(src, flags, text);
            if (FAILED(hr)) {
                return hr;
            }
            BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            if (copy == nullptr) {
                return E_OUTOFMEMORY;
            }
            out.vt = VT_BSTR;
            out.bstrVal = copy;
            return S_OK;
        }
        case VT_BOOL:
            // Text may name a truth value, compared ignoring case and surrounding blanks; any
            // other text falls through to be read as a number, so "0" is false and "2" is true.
            if (src.vt == VT_BSTR) {
                std::wstring text = Trim(src.bstrVal);
                if (EqualsNoCase(text, L"True") || EqualsNoCase(text, L"#TRUE#")) {
                    out.vt = VT_BOOL;
                    out.boolVal = VARIANT_TRUE;
                    return S_OK;
                }
                if (EqualsNoCase(text, L"False") || EqualsNoCase(text, L"#FALSE#")) {
                    out.vt = VT_BOOL;
                    out.boolVal = VARIANT_FALSE;
                    return S_OK;
                }
            }
            [[fallthrough]];
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_INT:
        case VT_I8:
        case VT_UI1:
        case VT_UI2:
        case VT_UI4:
        case VT_UINT:
        case VT_UI8:
        case VT_R4:
        case VT_R8:
        case VT_CY: {
            if (src.vt == VT_NULL) {
                return DISP_E_TYPEMISMATCH;
            }
            Number n;
            HRESULT hr = ReadNumber(src, n);
            if (FAILED(hr)) {
                return hr;
            }
            // Numeric targets go through Number: src is read in its widest exact form, then
            // narrowed with range checks by StoreNumber.
            return StoreNumber(n, vt, out);
        }
        default:
            return DISP_E_TYPEMISMATCH;
    }
}

HRESULT Convert(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& out, int depth) {
    // depth counts the dereferences and default-value reads taken so far; callers start at 0.
    if (!(src.vt & VT_BYREF)) {
        return ConvertValue(src, flags, vt, out, depth);
    }
    if (src.byref == nullptr) {
        return E_INVALIDARG;
    }
    // Read through the reference into a view that owns nothing.
    VARIANT view;
    VariantInit(&view);
    const VARTYPE base = static_cast<VARTYPE>(src.vt & ~VT_BYREF);
    // A reference to a VARIANT converts the pointed-to variant directly, which may itself be a
    // reference.
    if (base == VT_VARIANT) {
        if (depth > 8) {
            return DISP_E_TYPEMISMATCH;
        }
        return Convert(*src.pvarVal, flags, vt, out, depth + 1);
    }
    view.vt = base;
    if (base & VT_ARRAY) {
        // Only the array pointer is copied into the view; the array itself is not.
        view.parray = *src.pparray;
        return ConvertValue(view, flags, vt, out, depth);
    }
    // Each scalar is copied by its width into the matching union member, so VT_BOOL shares iVal's
    // two bytes and VT_ERROR and VT_R4 share lVal's four.
    switch (base) {
        case VT_I1:
        case VT_UI1:
            std::memcpy(&view.bVal, src.byref, 1);
            break;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            std::memcpy(&view.iVal, src.byref, 2);
            break;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            std::memcpy(&view.lVal, src.byref, 4);
            break;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            std::memcpy(&view.llVal, src.byref, 8);
            break;
        // Strings and objects are borrowed without a copy or a reference; ConvertValue makes its
        // own copy or reference when the result keeps one.
        case VT_BSTR:
            view.bstrVal = *src.pbstrVal;
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            view.punkVal = *src.ppunkVal;
            break;
        case VT_DECIMAL:
            view.decVal = *src.pdecVal;
            // DECIMAL overlays the whole variant, vt included, so the type is written again after
            // the copy.
            view.vt = VT_DECIMAL;
            break;
        default:
            return DISP_E_TYPEMISMATCH;
    }
    return ConvertValue(view, flags, vt, out, depth);
}

}  // namespace

extern "C" {

void WINAPI VariantInit(VARIANTARG* pvarg) {
    // Only the type and reserved words are set; the value bytes stay as they were, and a null
    // argument is ignored.
    if (pvarg != nullptr) {
        pvarg->vt = VT_EMPTY;
        pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    }
}

HRESULT WINAPI VariantClear(VARIANTARG* pvarg) {
    if (pvarg == nullptr) {
        return E_INVALIDARG;
    }
    const VARTYPE vt = pvarg->vt;
    // A by-reference variant owns nothing, so only its type is reset.
    if (!(vt & VT_BYREF)) {
        // An unknown type returns with the variant unchanged.
        if (!IsKnownType(vt)) {
            return DISP_E_BADVARTYPE;
        }
        if (vt & VT_ARRAY) {
            if (pvarg->parray != nullptr) {
                // If destroying the array fails, the variant keeps its type and array.
                HRESULT hr = SafeArrayDestroy(pvarg->parray);
                if (FAILED(hr)) {
                    return hr;
                }
            }
        } else if (vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (pvarg->punkVal != nullptr) {
                // Releases the one reference the variant holds.
                pvarg->punkVal->Release();
            }
        }
    }
    pvarg->vt = VT_EMPTY;
    return S_OK;
}

HRESULT WINAPI VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (pvargDest == nullptr || pvargSrc == nullptr) {
        return E_INVALIDARG;
    }
    // Copying a variant onto itself does nothing, which also keeps the clear below from freeing
    // the source.
    if (pvargDest == pvargSrc) {
        return S_OK;
    }
    const VARTYPE vt = pvargSrc->vt;
    if (!IsKnownType(vt)) {
        return DISP_E_BADVARTYPE;
    }
    // The destination is cleared before the copy is made, so a failure below leaves it VT_EMPTY
    // instead of with its old value.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        return hr;
    }
    // Starts as a bitwise copy; by-reference variants keep sharing the same pointer.
    VARIANT copy = *pvargSrc;
    if (!(vt & VT_BYREF)) {
        if (vt & VT_ARRAY) {
            copy.parray = nullptr;
            if (pvargSrc->parray != nullptr) {
                hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
                if (FAILED(hr)) {
                    return hr;
                }
            }
        } else if (vt == VT_BSTR) {
            if (pvargSrc->bstrVal != nullptr) {
                // Copying by byte length keeps odd byte counts and embedded nulls exactly.
                copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(pvargSrc->bstrVal),
                                                     SysStringByteLen(pvargSrc->bstrVal));
                if (copy.bstrVal == nullptr) {
                    return E_OUTOFMEMORY;
                }
            }
        } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
            if (copy.punkVal != nullptr) {
                // The copy holds its own reference.
                copy.punkVal->AddRef();
            }
        }
    }
    *pvargDest = copy;
    return S_OK;
}

HRESULT WINAPI VariantCopyInd(VARIANT* pvarDest, const VARIANTARG* pvargSrc) {
    if (pvarDest == nullptr || pvargSrc == nullptr) {
        return E_INVALIDARG;
    }
    if (!(pvargSrc->vt & VT_BYREF)) {
        return VariantCopy(pvarDest, pvargSrc);
    }
    VARIANT result;
    VariantInit(&result);
    const VARTYPE base = static_cast<VARTYPE>(pvargSrc->vt & ~VT_BYREF);
    // A reference to a VARIANT is followed again, so chains of references are resolved to the end;
    // other references are read into a value of their base type by Convert.
    HRESULT hr = base == VT_VARIANT ? VariantCopyInd(&result, pvargSrc->pvarVal)
                                    : Convert(*pvargSrc, 0, base, result, 0);
    if (FAILED(hr)) {
        return hr;
    }
    // When source and destination are the same, it is a by-reference variant that owns nothing, so
    // it is overwritten without a clear.
    if (pvarDest != pvargSrc) {
        hr = VariantClear(pvarDest);
        if (FAILED(hr)) {
            VariantClear(&result);
            return hr;
        }
    }
    *pvarDest = result;
    return S_OK;
}

HRESULT WINAPI VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID,
                                   USHORT wFlags, VARTYPE vt) {
    if (pvargDest == nullptr || pvarSrc == nullptr) {
        return E_INVALIDARG;
    }
    // The source is checked with the by-reference flag removed; array flags also pass, as
    // IsKnownType masks them off.
    if (!IsKnownType(vt) || !IsKnownType(static_cast<VARTYPE>(pvarSrc->vt & ~VT_BYREF))) {
        return DISP_E_BADVARTYPE;
    }
    VARIANT result;
    VariantInit(&result);
    // Converting into a separate result first means a failed conversion leaves the destination
    // untouched.
    HRESULT hr = Convert(*pvarSrc, wFlags, vt, result, 0);
    if (FAILED(hr)) {
        return hr;
    }
    // The source may be the destination: it is no longer needed.
    hr = VariantClear(pvargDest);
    if (FAILED(hr)) {
        VariantClear(&result);
        return hr;
    }
    *pvargDest = result;
    return S_OK;
}

HRESULT WINAPI VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, USHORT wFlags,
                                 VARTYPE vt) {
    // VariantChangeTypeEx ignores the locale, so this is the same conversion.
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}

}  // extern "C"
