// Test support: a distinct value per record field, chosen from the field's number (counted
// from 1 in interface order) and kind, and the puts that write it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "softmgr/record_objects.h"

namespace softmgr::testing {

// The size has bit 31 of its low half set and a high half, so a sign slip in either shows;
// it stays far below 2^53, where Lua numbers are exact.
inline LONG IntValue(int field) {
    return -1000 * field - 7;
}
inline LONGLONG SizeValue(int field) {
    return (static_cast<LONGLONG>(3 + field) << 32) | 0x80000000LL | field;
}
inline double RealValue(int field) {
    return field + 0.25;
}
// Chinese text with the field number.
inline std::wstring TextValue(int field) {
    return L"\x4E2D\x6587 " + std::to_wstring(field);
}

template <class I>
void Put(I* record, HRESULT (STDMETHODCALLTYPE I::*put)(LONG), int field) {
    EXPECT_EQ((record->*put)(IntValue(field)), S_OK);
}
template <class I>
void Put(I* record, HRESULT (STDMETHODCALLTYPE I::*put)(DWORD, DWORD), int field) {
    const auto value = static_cast<std::uint64_t>(SizeValue(field));
    EXPECT_EQ((record->*put)(static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)), S_OK);
}
template <class I>
void Put(I* record, HRESULT (STDMETHODCALLTYPE I::*put)(double), int field) {
    EXPECT_EQ((record->*put)(RealValue(field)), S_OK);
}
template <class I>
void Put(I* record, HRESULT (STDMETHODCALLTYPE I::*put)(LPCOLESTR), int field) {
    EXPECT_EQ((record->*put)(TextValue(field).c_str()), S_OK);
}

}  // namespace softmgr::testing

// Fills every field of `record` (an `I*`) with its value; `field` counts the fields.
#define SOFTMGR_TEST_PUT_FIELD(kind, Name) \
    ::softmgr::testing::Put(filled_, &FilledInterface_::Put##Name, ++field_);
#define SOFTMGR_TEST_FILL(Interface, FIELDS, record) \
    do {                                             \
        using FilledInterface_ = Interface;          \
        FilledInterface_* filled_ = record;          \
        int field_ = 0;                              \
        FIELDS(SOFTMGR_TEST_PUT_FIELD)               \
    } while (false)
