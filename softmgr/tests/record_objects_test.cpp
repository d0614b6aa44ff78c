/*
 * Each record COM object is built through its factory, and the tests check the object's life and
 * contents. A null out pointer must give E_POINTER, the module lock count must rise by one while
 * the object lives and drop back after the last release, QueryInterface must hand back the same
 * pointer for the record's own interface and E_NOINTERFACE for IDispatch, and every field must
 * read zero or an empty string before filling and its own seeded value after. The field lists are
 * X-macros: FIELDS(M) expands M once per field, in list order. A second test covers putting a null
 * text and passing null out pointers.
 */
#include "softmgr/record_objects.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/com_ptr.h"
#include "softmgr/module_lock.h"
#include "support/record_fill.h"

namespace {

using softmgr::testing::IntValue;
using softmgr::testing::RealValue;
using softmgr::testing::SizeValue;
using softmgr::testing::TextValue;

// Frees the BSTR a getter hands out.
struct Text {
    // Runs when the helper returns, including an early return from a failed ASSERT, so a string
    // already handed out is not leaked; SysFreeString on null does nothing.
    ~Text() { SysFreeString(value); }
    BSTR value = nullptr;
};

template <class I>
void ExpectDefault(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(LONG*), const char* field) {
    // Starting at -1 rather than 0 makes a getter that returns S_OK without writing fail the zero
    // check.
    LONG value = -1;
    EXPECT_EQ((record->*get)(&value), S_OK) << field;
    EXPECT_EQ(value, 0) << field;
}
template <class I>
void ExpectDefault(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(LONGLONG*), const char* field) {
    LONGLONG value = -1;
    EXPECT_EQ((record->*get)(&value), S_OK) << field;
    EXPECT_EQ(value, 0) << field;
}
template <class I>
void ExpectDefault(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(double*), const char* field) {
    double value = -1;
    EXPECT_EQ((record->*get)(&value), S_OK) << field;
    EXPECT_EQ(value, 0.0) << field;
}
// An empty text reads back as an empty BSTR that is not null.
template <class I>
void ExpectDefault(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*), const char* field) {
    // Starts null so the ASSERT_NE below catches a getter that returns S_OK but writes no string.
    Text text;
    EXPECT_EQ((record->*get)(&text.value), S_OK) << field;
    ASSERT_NE(text.value, nullptr) << field;
    EXPECT_EQ(SysStringLen(text.value), 0u) << field;
}

// The check passes only if the fill gave this field IntValue of the same seed, so fill and
// read-back must walk FIELDS in the same order.
template <class I>
void ExpectValue(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(LONG*), int seed, const char* f) {
    LONG value = 0;
    EXPECT_EQ((record->*get)(&value), S_OK) << f;
    EXPECT_EQ(value, IntValue(seed)) << f;
}
template <class I>
void ExpectValue(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(LONGLONG*), int seed,
                 const char* f) {
    LONGLONG value = 0;
    EXPECT_EQ((record->*get)(&value), S_OK) << f;
    EXPECT_EQ(value, SizeValue(seed)) << f;
}
template <class I>
void ExpectValue(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(double*), int seed, const char* f) {
    double value = 0;
    EXPECT_EQ((record->*get)(&value), S_OK) << f;
    EXPECT_EQ(value, RealValue(seed)) << f;
}
template <class I>
void ExpectValue(I* record, HRESULT (STDMETHODCALLTYPE I::*get)(BSTR*), int seed, const char* f) {
    Text text;
    EXPECT_EQ((record->*get)(&text.value), S_OK) << f;
    ASSERT_NE(text.value, nullptr) << f;
    // The explicit length compares the whole BSTR, embedded nulls included, instead of stopping at
    // the first null.
    EXPECT_EQ(std::wstring(text.value, SysStringLen(text.value)), TextValue(seed)) << f;
}

// The kind argument is ignored; Name is pasted into Get##Name for the getter and turned into a
// string for failure messages. The macro relies on `record` and `I` from the enclosing case
// lambda.
#define EXPECT_FIELD_DEFAULT(kind, Name) ExpectDefault(record.get(), &I::Get##Name, #Name);
// ++seed on a local that starts at 0 gives the first field seed 1, the second seed 2, and so on
// down the field list.
#define EXPECT_FIELD_VALUE(kind, Name) ExpectValue(record.get(), &I::Get##Name, ++seed, #Name);

// Makes a record with its factory, checks the defaults, fills every field with a value of
// its own and reads each one back; releasing the last reference frees the object.
#define RECORD_CASE(Interface, FIELDS, Factory)                      \
    {                                                                \
#Interface, [] {                                                   \
         using I = Interface;                                           \
         EXPECT_EQ(Factory(nullptr), E_POINTER);                        \
         const long locksBefore = SoftmgrModuleLockCount();             \
         platform::com_ptr<I> record;                                              \
         ASSERT_EQ(Factory(record.put()), S_OK);                    \
         ASSERT_TRUE(record);                                           \
         EXPECT_EQ(SoftmgrModuleLockCount(), locksBefore + 1);          \
         platform::com_ptr<I> again;                                               \
         EXPECT_EQ(record->QueryInterface(__uuidof(I),                  \
                                          reinterpret_cast<void**>(again.put())), \
                   S_OK);                                               \
         EXPECT_EQ(again.get(), record.get());                          \
         void* other = nullptr;                                         \
         EXPECT_EQ(record->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE); \
         FIELDS(EXPECT_FIELD_DEFAULT)                                   \
         SOFTMGR_TEST_FILL(I, FIELDS, record.get());                    \
         int seed = 0;                                                  \
         FIELDS(EXPECT_FIELD_VALUE)                                     \
         again.reset();                                                 \
         record.reset();                                                \
         EXPECT_EQ(SoftmgrModuleLockCount(), locksBefore);              \
     } \
    }

// Each case pairs the interface name with a lambda built by RECORD_CASE, so all record classes
// share one test body.
TEST(RecordObjects, EveryClassStoresEveryField) {
    const struct {
        const char* name;
        std::function<void()> check;
    } cases[] = {
        RECORD_CASE(ISoftwareRecord, VELMORA_SOFTWARE_RECORD_FIELDS, CreateSoftwareRecordObject),
        RECORD_CASE(ICategorySoftwareNumRecord, VELMORA_CATEGORY_SOFTWARE_NUM_RECORD_FIELDS,
                    CreateCategorySoftwareNumRecordObject),
        RECORD_CASE(ISearchSuggestRecord, VELMORA_SEARCH_SUGGEST_RECORD_FIELDS,
                    CreateSearchSuggestRecordObject),
        RECORD_CASE(IMustInstallCategoryRecord, VELMORA_MUST_INSTALL_CATEGORY_RECORD_FIELDS,
                    CreateMustInstallCategoryRecordObject),
        RECORD_CASE(IMustInstallSoftwareRecord, VELMORA_MUST_INSTALL_SOFTWARE_RECORD_FIELDS,
                    CreateMustInstallSoftwareRecordObject),
        RECORD_CASE(ISoftallCategoryRecord, VELMORA_SOFTALL_CATEGORY_RECORD_FIELDS,
                    CreateSoftallCategoryRecordObject),
        RECORD_CASE(ISoftwareInfoRecord, VELMORA_SOFTWARE_INFO_RECORD_FIELDS,
                    CreateSoftwareInfoRecordObject),
        RECORD_CASE(IBugFixRecord, VELMORA_BUG_FIX_RECORD_FIELDS, BugFixRecord::CreateInstance),
        RECORD_CASE(IInstalledSoftwareRecord, VELMORA_INSTALLED_SOFTWARE_RECORD_FIELDS,
                    CreateInstalledSoftwareRecordObject),
    };
    for (const auto& c : cases) {
        // Failures inside the lambda are tagged with the interface name, since the field messages
        // alone do not say which record they came from.
        SCOPED_TRACE(c.name);
        c.check();
    }
}

// After "name", putting null must leave an empty non-null BSTR, not the old text. A null out
// pointer is accepted with S_OK by the text getter but refused with E_POINTER by GetSoftwareId.
TEST(RecordObjects, NullTextPutReadsEmptyAndNullOutIsNotWritten) {
    platform::com_ptr<ISearchSuggestRecord> record;
    ASSERT_EQ(CreateSearchSuggestRecordObject(record.put()), S_OK);
    EXPECT_EQ(record->PutSoftwareName(L"name"), S_OK);
    EXPECT_EQ(record->PutSoftwareName(nullptr), S_OK);
    Text empty;
    ASSERT_EQ(record->GetSoftwareName(&empty.value), S_OK);
    ASSERT_NE(empty.value, nullptr);
    EXPECT_EQ(SysStringLen(empty.value), 0u);
    EXPECT_EQ(record->GetSoftwareName(nullptr), S_OK);
    EXPECT_EQ(record->GetSoftwareId(nullptr), E_POINTER);
}

}  // namespace
