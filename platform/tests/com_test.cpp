/*
 * Checks the layer's COM runtime: GUID text and generation, BSTR layout, VARIANT conversion, copy
 * and clear, SAFEARRAY bounds and elements, per-thread COM initialization, and object creation.
 * Creation covers built-in classes and in-process servers named under HKEY_CLASSES_ROOT. The Make,
 * I4, R8, Bool and Text helpers build source VARIANTs, Describe turns any result into comparable
 * text, and Counter is an IDispatch whose count the tests read directly. Tests that initialize COM
 * run in a fresh std::thread so the main thread's COM state is untouched.
 */
#include "platform/com.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/tests/support/com_test_server.h"
#include "platform/win32.h"

namespace {

// kSample serves both as sample GUID text and as the class id of the built-in class and of the
// empty-module server.
DEFINE_GUID(kSample, 0x02900569, 0x90A5, 0x41E9, 0x95, 0xDF, 0x8A, 0x8E, 0xBF, 0x2C, 0x33, 0xC9);
// kUnregistered has no built-in class, and the registry test points it at a server path that does
// not exist.
DEFINE_GUID(kUnregistered, 0x1B0E5D7A, 0x0000, 0x4000, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
            0x01);

TEST(Guid, TextRoundTrip) {
    wchar_t text[39];
    // The 39 wide characters are two braces, 32 hex digits, 4 dashes and the terminator, so 38 is
    // one short and gives 0. The output is upper case, but lower-case input still parses.
    ASSERT_EQ(StringFromGUID2(kSample, text, 39), 39);
    EXPECT_STREQ(text, L"{02900569-90A5-41E9-95DF-8A8EBF2C33C9}");
    EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0);

    CLSID parsed;
    ASSERT_EQ(CLSIDFromString(L"{02900569-90a5-41e9-95df-8a8ebf2c33c9}", &parsed), S_OK);
    EXPECT_TRUE(IsEqualGUID(parsed, kSample));
    IID iid;
    ASSERT_EQ(IIDFromString(text, &iid), S_OK);
    EXPECT_EQ(iid, kSample);

    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(kSample, &allocated), S_OK);
    EXPECT_STREQ(allocated, text);
    CoTaskMemFree(allocated);

    // A null text is accepted and parses as GUID_NULL.
    ASSERT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_EQ(parsed, GUID_NULL);
}

TEST(Guid, BadTextIsRejected) {
    const wchar_t* bad[] = {
        L"",
        L"{02900569-90A5-41E9-95DF-8A8EBF2C33C9",    // no closing brace
        L"{02900569-90A5-41E9-95DF-8A8EBF2C33C9}x",  // trailing text
        L"{02900569-90A5-41E9-95DF-8A8EBF2C33CG}",   // not hex
        L"{0290056990A5-41E9-95DF-8A8EBF2C33C9-}",   // dashes misplaced
        L"02900569-90A5-41E9-95DF-8A8EBF2C33C9",     // no braces
        L"{0x900569-90A5-41E9-95DF-8A8EBF2C33C9}",
    };
    // Both outputs start as kSample so that CLSIDFromString's reset to GUID_NULL is visible.
    // IIDFromString's output is not checked.
    for (const wchar_t* text : bad) {
        IID iid = kSample;
        EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG) << text;
        CLSID clsid = kSample;
        EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << text;
        EXPECT_EQ(clsid, GUID_NULL) << text;
    }
}

TEST(Guid, NewGuidsAreRandomVersion4) {
    GUID a, b;
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(UuidCreate(&b), RPC_S_OK);
    EXPECT_NE(a, b);
    // Version 4 means the top nibble of Data3 is 4 and the top two bits of Data4[0] are 10.
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);

    RPC_CSTR text = nullptr;
    // UuidToStringA gives lower case without braces, unlike StringFromGUID2.
    ASSERT_EQ(UuidToStringA(&kSample, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "02900569-90a5-41e9-95df-8a8ebf2c33c9");
    UUID back;
    EXPECT_EQ(UuidFromStringA(text, &back), RPC_S_OK);
    EXPECT_EQ(back, kSample);
    // RpcStringFreeA also sets the caller's pointer to null.
    RpcStringFreeA(&text);
    EXPECT_EQ(text, nullptr);
}

TEST(Bstr, LengthsAndPrefix) {
    BSTR s = SysAllocString(L"abc");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 3 * sizeof(wchar_t));
    DWORD prefix;
    // The four bytes before the text hold the length in bytes, not characters, and leave out the
    // terminator.
    std::memcpy(&prefix, reinterpret_cast<BYTE*>(s) - 4, 4);
    EXPECT_EQ(prefix, 3 * sizeof(wchar_t));
    EXPECT_EQ(s[3], L'\0');

    // Embedded nulls count; the text is still terminated.
    BSTR embedded = SysAllocStringLen(L"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], L'b');
    EXPECT_EQ(embedded[3], L'\0');

    // A byte length that is not a whole number of characters.
    BSTR bytes = SysAllocStringByteLen("hello", 5);
    EXPECT_EQ(SysStringByteLen(bytes), 5u);
    // The character length is the byte length divided by sizeof(wchar_t) and rounded down. So 5
    // bytes make 2 characters with a 2-byte wchar_t and 1 with a 4-byte one.
    EXPECT_EQ(SysStringLen(bytes), 5 / sizeof(wchar_t));
    EXPECT_EQ(std::memcmp(bytes, "hello", 5), 0);

    BSTR empty = SysAllocString(L"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);

    // A null source gives a null BSTR, which SysStringLen treats as length 0. A length of
    // 0xFFFFFFFF characters also gives null rather than an allocation.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);

    // Reallocation from the string's own text.
    ASSERT_TRUE(SysReAllocStringLen(&s, s + 1, 2));
    // The source pointed one character into the old string itself, and the result still reads
    // "bc".
    EXPECT_STREQ(s, L"bc");
    ASSERT_TRUE(SysReAllocString(&s, L"longer text"));
    EXPECT_EQ(SysStringLen(s), 11u);

    SysFreeString(s);
    SysFreeString(embedded);
    SysFreeString(bytes);
    SysFreeString(empty);
    // SysFreeString accepts null.
    SysFreeString(nullptr);
}

// VARIANT builders for the tests. Text allocates a BSTR that the caller must clear.
VARIANT Make(VARTYPE vt) {
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    return v;
}
VARIANT I4(LONG value) {
    VARIANT v = Make(VT_I4);
    v.lVal = value;
    return v;
}
VARIANT R8(double value) {
    VARIANT v = Make(VT_R8);
    v.dblVal = value;
    return v;
}
VARIANT Bool(bool value) {
    VARIANT v = Make(VT_BOOL);
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}
VARIANT Text(const wchar_t* value) {
    VARIANT v = Make(VT_BSTR);
    v.bstrVal = SysAllocString(value);
    return v;
}

// The converted value as text, for comparing across types.
std::wstring Describe(const VARIANT& v) {
    wchar_t buffer[64];
    switch (v.vt) {
        case VT_EMPTY:
            return L"(empty)";
        case VT_I1:
            std::swprintf(buffer, 64, L"%d", static_cast<int>(static_cast<signed char>(v.cVal)));
            break;
        case VT_UI1:
            std::swprintf(buffer, 64, L"%u", v.bVal);
            break;
        case VT_I2:
            std::swprintf(buffer, 64, L"%d", v.iVal);
            break;
        case VT_UI2:
            std::swprintf(buffer, 64, L"%u", v.uiVal);
            break;
        case VT_I4:
            std::swprintf(buffer, 64, L"%d", v.lVal);
            break;
        case VT_UI4:
            std::swprintf(buffer, 64, L"%u", v.ulVal);
            break;
        case VT_INT:
            std::swprintf(buffer, 64, L"%d", v.intVal);
            break;
        case VT_UINT:
            std::swprintf(buffer, 64, L"%u", v.uintVal);
            break;
        case VT_I8:
            std::swprintf(buffer, 64, L"%lld", static_cast<long long>(v.llVal));
            break;
        case VT_UI8:
            std::swprintf(buffer, 64, L"%llu", static_cast<unsigned long long>(v.ullVal));
            break;
        case VT_R4:
            std::swprintf(buffer, 64, L"%g", v.fltVal);
            break;
        case VT_R8:
            std::swprintf(buffer, 64, L"%.17g", v.dblVal);
            break;
        case VT_CY:
            std::swprintf(buffer, 64, L"cy%lld", static_cast<long long>(v.cyVal.int64));
            break;
        case VT_BOOL:
            std::swprintf(buffer, 64, L"%ls", v.boolVal ? L"true" : L"false");
            break;
        case VT_BSTR:
            return std::wstring(L"'") + v.bstrVal + L"'";
        default:
            return L"?";
    }
    return buffer;
}

TEST(Variant, ChangeTypeTable) {
    struct Case {
        VARIANT source;
        VARTYPE target;
        USHORT flags;
        HRESULT result;
        const wchar_t* value;  // Describe() of the result when it succeeded
    };
    const double nan = std::nan("");
    // Floating-point to integer rounds half to even: 2.5 to 2, 3.5 to 4 and -2.5 to -2.
    // 2147483647.5 rounds past LONG's maximum and overflows, while -0.4 rounds to 0 and fits
    // VT_UI4. 9.3e18 exceeds the largest LONGLONG. Text is trimmed and may be &H hex (&H1F is 31),
    // but must be wholly numeric. VT_EMPTY becomes 0, '' or false, VT_NULL converts to nothing,
    // and vt 15 is no valid type.
    Case cases[] = {
        {I4(42), VT_R8, 0, S_OK, L"42"},
        {I4(-1), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
        {I4(300), VT_UI1, 0, DISP_E_OVERFLOW, nullptr},
        {I4(-129), VT_I1, 0, DISP_E_OVERFLOW, nullptr},
        {I4(-128), VT_I1, 0, S_OK, L"-128"},
        {I4(65535), VT_UI2, 0, S_OK, L"65535"},
        {I4(32768), VT_I2, 0, DISP_E_OVERFLOW, nullptr},
        {I4(7), VT_BSTR, 0, S_OK, L"'7'"},
        {I4(0), VT_BOOL, 0, S_OK, L"false"},
        {I4(-5), VT_BOOL, 0, S_OK, L"true"},
        {I4(3), VT_CY, 0, S_OK, L"cy30000"},
        {R8(2.5), VT_I4, 0, S_OK, L"2"},  // half to even
        {R8(3.5), VT_I4, 0, S_OK, L"4"},
        {R8(-2.5), VT_I2, 0, S_OK, L"-2"},
        {R8(2147483647.4), VT_I4, 0, S_OK, L"2147483647"},
        {R8(2147483647.5), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        {R8(-0.4), VT_UI4, 0, S_OK, L"0"},
        {R8(nan), VT_I4, 0, DISP_E_OVERFLOW, nullptr},
        {R8(1e300), VT_R4, 0, DISP_E_OVERFLOW, nullptr},
        {R8(9.3e18), VT_I8, 0, DISP_E_OVERFLOW, nullptr},
        {R8(1.5), VT_BSTR, 0, S_OK, L"'1.5'"},
        {R8(1e20), VT_BSTR, 0, S_OK, L"'1E+20'"},
        {R8(0.1), VT_BSTR, 0, S_OK, L"'0.1'"},
        {Bool(true), VT_I4, 0, S_OK, L"-1"},
        {Bool(true), VT_UI1, 0, S_OK, L"255"},
        {Bool(true), VT_BSTR, 0, S_OK, L"'-1'"},
        {Bool(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, L"'True'"},
        {Bool(false), VT_BSTR, VARIANT_ALPHABOOL, S_OK, L"'False'"},
        {Text(L" 123 "), VT_I4, 0, S_OK, L"123"},
        {Text(L"-12.5e1"), VT_R8, 0, S_OK, L"-125"},
        {Text(L"&H1F"), VT_I4, 0, S_OK, L"31"},
        {Text(L"18446744073709551615"), VT_UI8, 0, S_OK, L"18446744073709551615"},
        {Text(L"-9223372036854775808"), VT_I8, 0, S_OK, L"-9223372036854775808"},
        {Text(L"4294967296"), VT_UI4, 0, DISP_E_OVERFLOW, nullptr},
        {Text(L"1e999"), VT_R8, 0, DISP_E_OVERFLOW, nullptr},
        {Text(L"12abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        {Text(L""), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        {Text(L"."), VT_R8, 0, DISP_E_TYPEMISMATCH, nullptr},
        {Text(L"true"), VT_BOOL, 0, S_OK, L"true"},
        {Text(L"0"), VT_BOOL, 0, S_OK, L"false"},
        {Text(L"maybe"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, nullptr},
        {Make(VT_EMPTY), VT_I4, 0, S_OK, L"0"},
        {Make(VT_EMPTY), VT_BSTR, 0, S_OK, L"''"},
        {Make(VT_EMPTY), VT_BOOL, 0, S_OK, L"false"},
        {Make(VT_NULL), VT_I4, 0, DISP_E_TYPEMISMATCH, nullptr},
        {Make(VT_NULL), VT_BSTR, 0, DISP_E_TYPEMISMATCH, nullptr},
        {I4(5), VT_NULL, 0, DISP_E_TYPEMISMATCH, nullptr},
        {I4(5), VT_EMPTY, 0, S_OK, L"(empty)"},
        {I4(5), VT_UNKNOWN, 0, DISP_E_TYPEMISMATCH, nullptr},
        {I4(5), static_cast<VARTYPE>(15), 0, DISP_E_BADVARTYPE, nullptr},
    };
    // Text sources own their BSTR, so each source is cleared after its row. out is cleared too,
    // also after failures, which must leave it VT_EMPTY.
    for (auto& c : cases) {
        const std::wstring from = Describe(c.source) + L" (vt " + std::to_wstring(c.source.vt) +
                                  L") to vt " + std::to_wstring(c.target);
        VARIANT out;
        VariantInit(&out);
        EXPECT_EQ(VariantChangeType(&out, &c.source, c.flags, c.target), c.result) << from;
        if (c.result == S_OK) {
            EXPECT_EQ(out.vt, c.target) << from;
            EXPECT_EQ(Describe(out), c.value) << from;
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << from << ": a failed change leaves the destination";
        }
        VariantClear(&out);
        VariantClear(&c.source);
    }
}

TEST(Variant, ChangeInPlaceAndThroughReference) {
    VARIANT v = Text(L"41");
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // frees the string
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 41);

    LONG target = 9;
    // A VT_BYREF source is read through plVal, and VariantCopyInd copies the value it points to
    // into a plain VT_I4.
    VARIANT ref = Make(VT_I4 | VT_BYREF);
    ref.plVal = &target;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_STREQ(out.bstrVal, L"9");
    VariantClear(&out);
    ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, 9);
}

// A dispatch object whose default value is a number, counting its references.
class Counter final : public IDispatch {
  public:
    // Starts at 1 for the owner, and Release never deletes. So a Counter can live on the stack or
    // as a static, and tests read refs directly.
    ULONG refs = 1;
    // Answers IUnknown and IDispatch with the same pointer and adds a reference. Anything else
    // clears the out pointer.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IDispatch) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                        EXCEPINFO*, UINT*) override {
        // Only a property get of DISPID_VALUE with a result slot answers, giving 77. This default
        // value is what VariantChangeType reads from a VT_DISPATCH.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || result == nullptr) {
            return DISP_E_MEMBERNOTFOUND;
        }
        result->vt = VT_I4;
        result->lVal = 77;
        return S_OK;
    }
};

TEST(Variant, CopyAndClearOwnWhatTheyHold) {
    Counter counter;
    VARIANT object = Make(VT_DISPATCH);
    object.pdispVal = &counter;
    // refs is 2 once the variant holds the object. It becomes 3 after VariantCopy and 4 after the
    // change to VT_UNKNOWN. Clearing those three variants brings it back to 1.
    counter.AddRef();

    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &object), S_OK);
    EXPECT_EQ(counter.refs, 3u);

    VARIANT number;
    VariantInit(&number);
    ASSERT_EQ(VariantChangeType(&number, &object, 0, VT_I4), S_OK);  // default value
    EXPECT_EQ(number.lVal, 77);
    // VARIANT_NOVALUEPROP stops the default-value lookup, so the object cannot become a number.
    EXPECT_EQ(VariantChangeType(&number, &object, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    VARIANT unknown;
    VariantInit(&unknown);
    ASSERT_EQ(VariantChangeType(&unknown, &object, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(counter.refs, 4u);

    VariantClear(&unknown);
    VariantClear(&copy);
    VariantClear(&object);
    EXPECT_EQ(counter.refs, 1u);

    // SysAllocString stops at the embedded null, so the string is replaced with a 3-character
    // allocation before copying. The copy must be a new BSTR of the same length.
    VARIANT text = Text(L"x\0y");
    SysFreeString(text.bstrVal);
    text.bstrVal = SysAllocStringLen(L"x\0y", 3);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    EXPECT_EQ(SysStringLen(copy.bstrVal), 3u);
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    VariantClear(&copy);
    VariantClear(&text);

    // 15 is not a valid VARTYPE, and both clear and copy refuse it.
    VARIANT bad = Make(static_cast<VARTYPE>(15));
    EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
    EXPECT_EQ(VariantCopy(&copy, &bad), DISP_E_BADVARTYPE);
}

TEST(SafeArray, BoundsAndBytes) {
    // Lower bound 1 with 4 elements gives bounds 1 to 4. Dimension numbers start at 1, so
    // dimensions 0 and 2 are out of range.
    SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 1, 4);
    ASSERT_NE(bytes, nullptr);
    LONG low = 0, high = 0;
    EXPECT_EQ(SafeArrayGetLBound(bytes, 1, &low), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(bytes, 1, &high), S_OK);
    EXPECT_EQ(low, 1);
    EXPECT_EQ(high, 4);
    EXPECT_EQ(SafeArrayGetLBound(bytes, 0, &low), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(bytes, 2, &high), DISP_E_BADINDEX);
    VARTYPE vt = VT_EMPTY;
    EXPECT_EQ(SafeArrayGetVartype(bytes, &vt), S_OK);
    EXPECT_EQ(vt, VT_UI1);

    BYTE* data = nullptr;
    // Access locks the array: destroying it fails until it is unlocked, and an unlock without a
    // lock gives E_UNEXPECTED.
    ASSERT_EQ(SafeArrayAccessData(bytes, reinterpret_cast<void**>(&data)), S_OK);
    std::memcpy(data, "\x01\x02\x03\x04", 4);
    EXPECT_EQ(SafeArrayDestroy(bytes), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(bytes), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(bytes), E_UNEXPECTED);

    LONG index = 4;
    BYTE value = 0;
    // Index 4 is the last element and holds the fourth byte written. Indexes 0 and 5 fall outside
    // 1 to 4.
    EXPECT_EQ(SafeArrayGetElement(bytes, &index, &value), S_OK);
    EXPECT_EQ(value, 4);
    index = 0;
    EXPECT_EQ(SafeArrayGetElement(bytes, &index, &value), DISP_E_BADINDEX);
    index = 5;
    EXPECT_EQ(SafeArrayPutElement(bytes, &index, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(bytes), S_OK);

    // An empty vector's upper bound is the lower bound plus the count minus 1, here 0 + 0 - 1 =
    // -1.
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &high), S_OK);
    EXPECT_EQ(high, -1);
    SafeArrayDestroy(empty);
}

TEST(SafeArray, VariantsAndTwoDimensions) {
    SAFEARRAY* list = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(list, nullptr);
    VARIANT text = Text(L"kept");
    LONG index = 1;
    ASSERT_EQ(SafeArrayPutElement(list, &index, &text), S_OK);
    VariantClear(&text);  // the array holds its own copy

    VARIANT holder = Make(VT_ARRAY | VT_VARIANT);
    holder.parray = list;
    VARIANT copy;
    VariantInit(&copy);
    // Copying a VT_ARRAY variant copies the array, so copy gets a different SAFEARRAY that still
    // holds the string element.
    ASSERT_EQ(VariantCopy(&copy, &holder), S_OK);
    ASSERT_NE(copy.parray, list);
    VARIANT got;
    VariantInit(&got);
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &index, &got), S_OK);
    EXPECT_STREQ(got.bstrVal, L"kept");
    VariantClear(&got);
    VariantClear(&copy);
    VariantClear(&holder);

    SAFEARRAYBOUND bounds[2] = {{2, 10}, {3, -1}};  // rows 10..11, columns -1..1
    SAFEARRAY* grid = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(SafeArrayGetDim(grid), 2u);
    LONG low = 0, high = 0;
    SafeArrayGetLBound(grid, 1, &low);
    SafeArrayGetUBound(grid, 1, &high);
    EXPECT_EQ(low, 10);
    EXPECT_EQ(high, 11);
    SafeArrayGetLBound(grid, 2, &low);
    SafeArrayGetUBound(grid, 2, &high);
    EXPECT_EQ(low, -1);
    EXPECT_EQ(high, 1);
    LONG cell[2] = {1, 11};  // right-most dimension first
    LONG value = 5;
    EXPECT_EQ(SafeArrayPutElement(grid, cell, &value), S_OK);
    value = 0;
    EXPECT_EQ(SafeArrayGetElement(grid, cell, &value), S_OK);
    EXPECT_EQ(value, 5);
    // Index 2 in the second dimension is past its upper bound of 1.
    LONG outside[2] = {2, 11};
    EXPECT_EQ(SafeArrayGetElement(grid, outside, &value), DISP_E_BADINDEX);
    SafeArrayDestroy(grid);

    // Zero dimensions and a VT_NULL element type are both refused with a null array.
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, bounds), nullptr);
    EXPECT_EQ(SafeArrayCreateVector(VT_NULL, 0, 1), nullptr);
}

TEST(ComInit, CountsPerThreadAndModel) {
    // Initializations on one thread nest. A second apartment call gives S_FALSE and needs its own
    // CoUninitialize. A switch to multithreaded is refused and not counted, so after two
    // uninitializes the thread may start over in the other model.
    std::thread([] {
        EXPECT_EQ(CoInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

HRESULT CreateCounter(IUnknown* outer, REFIID riid, void** ppv) {
    // One static Counter serves every creation, and the reference QueryInterface adds never leads
    // to a deletion.
    static Counter counter;
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    return counter.QueryInterface(riid, ppv);
}

TEST(ComCreate, BuiltInAndUnregisteredClasses) {
    platform::testing::ScopedMachine machine;
    std::thread([] {
        IUnknown* object = nullptr;
        // Creation before CoInitialize on this thread fails with CO_E_NOTINITIALIZED.
        EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  CO_E_NOTINITIALIZED);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);

        platform::RegisterBuiltInClass(kSample, &CreateCounter);
        IDispatch* dispatch = nullptr;
        ASSERT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dispatch)),
                  S_OK);
        ASSERT_NE(dispatch, nullptr);
        // The static Counter survives Release, so dispatch is still a valid pointer to pass as the
        // outer object below.
        dispatch->Release();
        EXPECT_EQ(CoCreateInstance(kSample, dispatch, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  CLASS_E_NOAGGREGATION);
        EXPECT_EQ(object, nullptr);
        // The built-in class answers only in-process requests, so a local-server request finds no
        // class.
        EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  REGDB_E_CLASSNOTREG);
        platform::RegisterBuiltInClass(kSample, nullptr);

        EXPECT_EQ(CoCreateInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&object)),
                  REGDB_E_CLASSNOTREG);
        // A null out pointer gives E_POINTER even for an unregistered class.
        EXPECT_EQ(
            CoCreateInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
        CoUninitialize();
    }).join();
}

// Sets the default value of HKCR\<key> (created as needed).
void SetClassesDefault(const std::wstring& key, const std::wstring& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    RegCloseKey(handle);
}

// Builds CLSID\{guid}\InprocServer32 from the 39-character braced form.
std::wstring ClassKey(REFCLSID clsid) {
    wchar_t text[39];
    StringFromGUID2(clsid, text, 39);
    return std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
}

TEST(ComCreate, InProcessServerRegisteredInTheRegistry) {
    platform::testing::ScopedMachine machine;
    // Four entries are written. The test server goes under its class id, and a ProgID's CLSID text
    // must match CLSID_VelmoraTestObject for the name lookups below. kSample points at the empty
    // module, expected to give CO_E_ERRORINDLL, and kUnregistered points at a missing file.
    SetClassesDefault(ClassKey(CLSID_VelmoraTestObject),
                      platform::FromHostPath(VELMORA_COM_TEST_SERVER));
    SetClassesDefault(L"Velmora.TestObject\\CLSID", L"{5C1D3A27-9E44-4B8A-A1F0-7D2B6C9E0A13}");
    SetClassesDefault(ClassKey(kSample), platform::FromHostPath(VELMORA_COM_EMPTY_MODULE));
    SetClassesDefault(ClassKey(kUnregistered), L"C:\\missing\\server.dll");

    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IDispatch* object = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_VelmoraTestObject, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IDispatch, reinterpret_cast<void**>(&object)),
                  S_OK);
        ASSERT_NE(object, nullptr);
        VARIANT holder;
        VariantInit(&holder);
        holder.vt = VT_DISPATCH;
        holder.pdispVal = object;  // the variant owns the reference now
        VARIANT value;
        VariantInit(&value);
        // The conversion reads the object's default value, which must be kTestObjectValue.
        ASSERT_EQ(VariantChangeType(&value, &holder, 0, VT_I4), S_OK);
        EXPECT_EQ(value.lVal, kTestObjectValue);
        VariantClear(&holder);

        IClassFactory* factory = nullptr;
        ASSERT_EQ(CoGetClassObject(CLSID_VelmoraTestObject, CLSCTX_INPROC_SERVER, nullptr,
                                   IID_IClassFactory, reinterpret_cast<void**>(&factory)),
                  S_OK);
        factory->Release();

        CLSID byName;
        // CLSIDFromString also accepts a ProgID. An unknown ProgID gives REGDB_E_CLASSNOTREG from
        // CLSIDFromProgID but CO_E_CLASSSTRING from CLSIDFromString.
        EXPECT_EQ(CLSIDFromProgID(L"Velmora.TestObject", &byName), S_OK);
        EXPECT_EQ(byName, CLSID_VelmoraTestObject);
        EXPECT_EQ(CLSIDFromString(L"Velmora.TestObject", &byName), S_OK);
        EXPECT_EQ(byName, CLSID_VelmoraTestObject);
        EXPECT_EQ(CLSIDFromProgID(L"Velmora.Missing", &byName), REGDB_E_CLASSNOTREG);
        EXPECT_EQ(CLSIDFromString(L"Velmora.Missing", &byName), CO_E_CLASSSTRING);

        IUnknown* none = nullptr;
        EXPECT_EQ(CoCreateInstance(kSample, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&none)),
                  CO_E_ERRORINDLL);
        // A server file that cannot be found comes back as the Win32 module-not-found error
        // wrapped in an HRESULT, and the out pointer stays null.
        EXPECT_EQ(CoCreateInstance(kUnregistered, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&none)),
                  HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
        EXPECT_EQ(none, nullptr);
        // Unused server libraries are freed before the thread leaves COM.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }).join();
}

}  // namespace
