/*
 * Implements the record interfaces: each class is generated from its field list, with one member
 * per field behind its put and get pair. Every object raises the module lock count for its
 * lifetime. The classes sit in an anonymous namespace, so the exported factories are the only way
 * to make them, and each factory hands the object out with the caller's reference.
 */
#include "softmgr/record_objects.h"

#include <new>
#include <string>

#include "platform/com_object.h"
#include "softmgr/module_lock.h"

namespace {

// Reference count, identity and the field helpers shared by every record class.
template <class Interface>
class CRecordObjectBase : public platform::com_object<Interface> {
  public:
    // Raising the count here and lowering it in the destructor makes the module lock count equal
    // the number of live record objects plus any other holders.
    CRecordObjectBase() { LockSoftmgrModule(); }
    ~CRecordObjectBase() override { UnlockSoftmgrModule(); }
    CRecordObjectBase(const CRecordObjectBase&) = delete;
    CRecordObjectBase& operator=(const CRecordObjectBase&) = delete;

  protected:
    // Serves every INT, SIZE and REAL getter. A null out pointer gives E_POINTER; otherwise the
    // stored value is copied out.
    template <class T>
    static HRESULT ReadNumber(T field, T* value) {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = field;
        return S_OK;
    }
    // A new BSTR copy of the whole field, also when it is empty; the caller frees it.
    static HRESULT ReadText(const std::wstring& field, BSTR* value) {
        // The explicit length copies the whole wstring, including any embedded zero characters,
        // instead of stopping at the first one.
        BSTR copy = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        // A null out pointer is not reported as an error: the copy is freed and S_OK is still
        // returned.
        if (value == nullptr) {
            SysFreeString(copy);
        } else {
            *value = copy;
        }
        return S_OK;
    }
    // A null text is stored as an empty string, so a later get returns an empty BSTR rather than
    // failing.
    static void WriteText(std::wstring& field, LPCOLESTR value) { field = value ? value : L""; }
    // Rebuilds the value that the sinks split into halves. For example, low 2 and high 1 give
    // 0x100000002, and low and high both 0xFFFFFFFF give -1, because the unsigned result is
    // reinterpreted as signed.
    static LONGLONG Join(DWORD low, DWORD high) {
        return static_cast<LONGLONG>((static_cast<ULONGLONG>(high) << 32) | low);
    }
};

// Each INT field expands to its put and get overrides plus a zero-initialised member m_Name. The
// TEXT, SIZE and REAL forms below follow the same pattern with their own storage types.
#define VELMORA_RECORD_IMPL_INT(Name)              \
    STDMETHODIMP Put##Name(LONG value) override {  \
        m_##Name = value;                          \
        return S_OK;                               \
    }                                              \
    STDMETHODIMP Get##Name(LONG* value) override { \
        return ReadNumber(m_##Name, value);        \
    }                                              \
    LONG m_##Name = 0;
#define VELMORA_RECORD_IMPL_TEXT(Name)                 \
    STDMETHODIMP Put##Name(LPCOLESTR value) override { \
        WriteText(m_##Name, value);                    \
        return S_OK;                                   \
    }                                                  \
    STDMETHODIMP Get##Name(BSTR* value) override {     \
        return ReadText(m_##Name, value);              \
    }                                                  \
    std::wstring m_##Name;
#define VELMORA_RECORD_IMPL_SIZE(Name)                       \
    STDMETHODIMP Put##Name(DWORD low, DWORD high) override { \
        m_##Name = Join(low, high);                          \
        return S_OK;                                         \
    }                                                        \
    STDMETHODIMP Get##Name(LONGLONG* value) override {       \
        return ReadNumber(m_##Name, value);                  \
    }                                                        \
    LONGLONG m_##Name = 0;
#define VELMORA_RECORD_IMPL_REAL(Name)               \
    STDMETHODIMP Put##Name(double value) override {  \
        m_##Name = value;                            \
        return S_OK;                                 \
    }                                                \
    STDMETHODIMP Get##Name(double* value) override { \
        return ReadNumber(m_##Name, value);          \
    }                                                \
    double m_##Name = 0.0;
// Pastes the kind token onto the macro name. For example, (INT, SoftVerId) becomes
// VELMORA_RECORD_IMPL_INT(SoftVerId), so the field lists in the header drive both the interfaces
// and these classes.
#define VELMORA_RECORD_IMPL(kind, Name) VELMORA_RECORD_IMPL_##kind(Name)

// The generated overrides are private, but callers still reach them through the public virtual
// methods of the interface.
#define VELMORA_RECORD_OBJECT(Object, Interface, FIELDS)       \
    class Object final : public CRecordObjectBase<Interface> { \
      private:                                                 \
        FIELDS(VELMORA_RECORD_IMPL)                            \
    };

// One concrete class for each interface declared in the header, each built from the same field
// list as its interface, so the names and signatures match.
VELMORA_RECORD_OBJECT(SoftwareRecordObject, ISoftwareRecord, VELMORA_SOFTWARE_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(CategorySoftwareNumRecordObject, ICategorySoftwareNumRecord,
                      VELMORA_CATEGORY_SOFTWARE_NUM_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(SearchSuggestRecordObject, ISearchSuggestRecord,
                      VELMORA_SEARCH_SUGGEST_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(MustInstallCategoryRecordObject, IMustInstallCategoryRecord,
                      VELMORA_MUST_INSTALL_CATEGORY_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(MustInstallSoftwareRecordObject, IMustInstallSoftwareRecord,
                      VELMORA_MUST_INSTALL_SOFTWARE_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(SoftallCategoryRecordObject, ISoftallCategoryRecord,
                      VELMORA_SOFTALL_CATEGORY_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(SoftwareInfoRecordObject, ISoftwareInfoRecord,
                      VELMORA_SOFTWARE_INFO_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(BugFixRecordObject, IBugFixRecord, VELMORA_BUG_FIX_RECORD_FIELDS)
VELMORA_RECORD_OBJECT(InstalledSoftwareRecordObject, IInstalledSoftwareRecord,
                      VELMORA_INSTALLED_SOFTWARE_RECORD_FIELDS)

template <class Object, class Interface>
HRESULT CreateRecord(Interface** record) {
    // A null out pointer gives E_POINTER. Otherwise *record is cleared first, so a caller sees
    // null on any later failure.
    if (record == nullptr) {
        return E_POINTER;
    }
    *record = nullptr;
    // The nothrow form turns an allocation failure into a null check and E_OUTOFMEMORY instead of
    // an exception.
    auto* object = new (std::nothrow) Object;
    if (object == nullptr) {
        return E_OUTOFMEMORY;
    }
    // This AddRef is the reference the caller receives and must release.
    object->AddRef();
    *record = object;
    return S_OK;
}

}  // namespace

// Each factory only selects the concrete class for CreateRecord; the failure codes come from
// CreateRecord.
HRESULT CreateSoftwareRecordObject(ISoftwareRecord** record) {
    return CreateRecord<SoftwareRecordObject>(record);
}
HRESULT CreateCategorySoftwareNumRecordObject(ICategorySoftwareNumRecord** record) {
    return CreateRecord<CategorySoftwareNumRecordObject>(record);
}
HRESULT CreateSearchSuggestRecordObject(ISearchSuggestRecord** record) {
    return CreateRecord<SearchSuggestRecordObject>(record);
}
HRESULT CreateMustInstallCategoryRecordObject(IMustInstallCategoryRecord** record) {
    return CreateRecord<MustInstallCategoryRecordObject>(record);
}
HRESULT CreateMustInstallSoftwareRecordObject(IMustInstallSoftwareRecord** record) {
    return CreateRecord<MustInstallSoftwareRecordObject>(record);
}
HRESULT CreateSoftallCategoryRecordObject(ISoftallCategoryRecord** record) {
    return CreateRecord<SoftallCategoryRecordObject>(record);
}
HRESULT CreateSoftwareInfoRecordObject(ISoftwareInfoRecord** record) {
    return CreateRecord<SoftwareInfoRecordObject>(record);
}
HRESULT CreateBugFixRecordObject(IBugFixRecord** record) {
    return CreateRecord<BugFixRecordObject>(record);
}
HRESULT CreateInstalledSoftwareRecordObject(IInstalledSoftwareRecord** record) {
    return CreateRecord<InstalledSoftwareRecordObject>(record);
}
