// SAFEARRAY of plain values, strings, interfaces and variants. The element type is kept in the
// four bytes before the descriptor (FADF_HAVEVARTYPE), as Windows keeps it.
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/com.h"

namespace {

// Creates, copies, indexes and frees SAFEARRAY descriptors that sit kHeader bytes into one calloc
// block, with the element VARTYPE in the header's last four bytes. Allocate derives the feature
// flags and element size from the VARTYPE, and AllocateData sizes the element buffer from the
// bounds. CopyElement and ClearElements take and drop ownership of strings, interface references
// and variants, keyed on those flags. Bounds are stored in reverse, so rgsabound[0] holds the
// caller's last dimension, which is also the fastest-changing index in SafeArrayPtrOfIndex. Each
// descriptor must be freed through BlockOf, never by its own address.
constexpr std::size_t kHeader = 16;  // keeps the descriptor 16-byte aligned

// Bytes per element for each supported VARTYPE; 0 marks an unsupported type, which Allocate
// rejects, so AllocateData never divides by a zero element size.
ULONG ElementSize(VARTYPE vt) {
    switch (vt) {
        case VT_I1:
        case VT_UI1:
            return 1;
        case VT_I2:
        case VT_UI2:
        case VT_BOOL:
            return 2;
        case VT_I4:
        case VT_UI4:
        case VT_INT:
        case VT_UINT:
        case VT_R4:
        case VT_ERROR:
            return 4;
        case VT_I8:
        case VT_UI8:
        case VT_R8:
        case VT_CY:
        case VT_DATE:
            return 8;
        case VT_BSTR:
        case VT_UNKNOWN:
        case VT_DISPATCH:
            return sizeof(void*);
        case VT_DECIMAL:
            return sizeof(DECIMAL);
        case VT_VARIANT:
            return sizeof(VARIANT);
        default:
            return 0;
    }
}

// Every array gets FADF_HAVEVARTYPE because Allocate always stores the type. The single ownership
// flag chosen here is what ClearElements, CopyElement and SafeArrayPutElement branch on, and no vt
// sets more than one of them.
USHORT FeaturesFor(VARTYPE vt) {
    USHORT features = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR)
        features |= FADF_BSTR;
    if (vt == VT_UNKNOWN)
        features |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH)
        features |= FADF_DISPATCH;
    if (vt == VT_VARIANT)
        features |= FADF_VARIANT;
    return features;
}

// Reverses the offset Allocate applies: the descriptor is kHeader bytes into the calloc block, so
// this is the pointer std::free must get.
unsigned char* BlockOf(SAFEARRAY* psa) {
    return reinterpret_cast<unsigned char*>(psa) - kHeader;
}

// Writes the type as a DWORD just below the descriptor; memcpy avoids an aliasing or misaligned
// store into the byte header.
void StoreVartype(SAFEARRAY* psa, VARTYPE vt) {
    const DWORD value = vt;
    std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(DWORD), &value, sizeof value);
}

// With FADF_HAVEVARTYPE the stored DWORD is used, otherwise the type is inferred from the
// ownership flags. A descriptor with none of them yields VT_EMPTY, which SafeArrayGetVartype turns
// into E_INVALIDARG.
VARTYPE LoadVartype(SAFEARRAY* psa) {
    if (psa->fFeatures & FADF_HAVEVARTYPE) {
        DWORD value;
        std::memcpy(&value, reinterpret_cast<unsigned char*>(psa) - sizeof(DWORD), sizeof value);
        return static_cast<VARTYPE>(value);
    }
    if (psa->fFeatures & FADF_BSTR)
        return VT_BSTR;
    if (psa->fFeatures & FADF_UNKNOWN)
        return VT_UNKNOWN;
    if (psa->fFeatures & FADF_DISPATCH)
        return VT_DISPATCH;
    if (psa->fFeatures & FADF_VARIANT)
        return VT_VARIANT;
    return VT_EMPTY;
}

// Number of elements over all dimensions; false on overflow.
bool CountElements(const SAFEARRAY* psa, std::size_t& count) {
    // The product starts at 1 and is checked before each multiply: bounds of 3 and 4 give 12. A
    // zero-length dimension makes the count 0, and that zero divisor is skipped in the overflow
    // test.
    count = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const std::size_t n = psa->rgsabound[i].cElements;
        if (n != 0 && count > std::numeric_limits<std::size_t>::max() / n) {
            return false;
        }
        count *= n;
    }
    return true;
}

// Releases what the elements own (strings, interfaces, variants) and zeroes them.
void ClearElements(SAFEARRAY* psa) {
    std::size_t count = 0;
    // Without a buffer there is nothing to release; a count that overflows could not have come
    // from AllocateData, so the walk is skipped.
    if (psa->pvData == nullptr || !CountElements(psa, count)) {
        return;
    }
    auto* data = static_cast<unsigned char*>(psa->pvData);
    for (std::size_t i = 0; i < count; ++i) {
        // Element i starts i * cbElements bytes in; the third element of an 8-byte type is at
        // offset 16.
        void* element = data + i * psa->cbElements;
        if (psa->fFeatures & FADF_BSTR) {
            BSTR text;
            std::memcpy(&text, element, sizeof text);
            SysFreeString(text);
        } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
            IUnknown* object;
            // NOLINTNEXTLINE(bugprone-sizeof-expression): the element is the pointer itself
            std::memcpy(&object, element, sizeof object);
            if (object != nullptr)
                object->Release();
        } else if (psa->fFeatures & FADF_VARIANT) {
            VariantClear(static_cast<VARIANT*>(element));
        }
    }
    // Zeroing afterwards leaves null strings, null pointers and all-zero variants, so a second
    // clear releases nothing.
    std::memset(psa->pvData, 0, count * psa->cbElements);
}

// Copies one element into `to`, which holds nothing of its own.
HRESULT CopyElement(USHORT features, ULONG size, const void* from, void* to) {
    // Strings are duplicated by byte length, so embedded zeros and odd byte counts survive. A null
    // source stays null, and only a failed allocation is an error.
    if (features & FADF_BSTR) {
        BSTR text;
        std::memcpy(&text, from, sizeof text);
        BSTR copy = nullptr;
        if (text != nullptr) {
            copy = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(text), SysStringByteLen(text));
            if (copy == nullptr)
                return E_OUTOFMEMORY;
        }
        std::memcpy(to, &copy, sizeof copy);
        return S_OK;
    }
    // Interface elements are shared, not duplicated: the copy owns one more reference through
    // AddRef, which ClearElements balances with Release.
    if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
        // The element is the interface pointer itself, copied with its own size.
        IUnknown* object;
        std::memcpy(&object, from, sizeof object);  // NOLINT(bugprone-sizeof-expression)
        if (object != nullptr)
            object->AddRef();
        std::memcpy(to, &object, sizeof object);  // NOLINT(bugprone-sizeof-expression)
        return S_OK;
    }
    if (features & FADF_VARIANT) {
        auto* target = static_cast<VARIANT*>(to);
        // `to` holds no valid variant yet, so it is initialised before VariantCopy writes into it.
        VariantInit(target);
        return VariantCopy(target, static_cast<const VARIANT*>(from));
    }
    std::memcpy(to, from, size);
    return S_OK;
}

SAFEARRAY* Allocate(VARTYPE vt, UINT cDims) {
    // Rejects zero dimensions, counts too large for the USHORT cDims, and types ElementSize does
    // not know.
    if (cDims == 0 || cDims > 0xFFFF || ElementSize(vt) == 0) {
        return nullptr;
    }
    // SAFEARRAY already contains one SAFEARRAYBOUND, so only cDims - 1 more follow it; 3
    // dimensions add two bounds after the header and descriptor.
    const std::size_t bytes = kHeader + sizeof(SAFEARRAY) + (cDims - 1) * sizeof(SAFEARRAYBOUND);
    // calloc zeroes the header, cLocks, pvData and the bounds, so only the differing fields are
    // set below.
    auto* block = static_cast<unsigned char*>(std::calloc(1, bytes));
    if (block == nullptr) {
        return nullptr;
    }
    auto* psa = reinterpret_cast<SAFEARRAY*>(block + kHeader);
    psa->cDims = static_cast<USHORT>(cDims);
    psa->fFeatures = FeaturesFor(vt);
    psa->cbElements = ElementSize(vt);
    StoreVartype(psa, vt);
    return psa;
}

bool AllocateData(SAFEARRAY* psa) {
    std::size_t count = 0;
    // Both the element count and the byte total count * cbElements must fit in size_t before
    // calloc is asked.
    if (!CountElements(psa, count) ||
        count > std::numeric_limits<std::size_t>::max() / psa->cbElements) {
        return false;
    }
    // An empty array still gets a one-element buffer, so a non-null pvData means success even when
    // the count is 0.
    psa->pvData = std::calloc(count == 0 ? 1 : count, psa->cbElements);
    return psa->pvData != nullptr;
}

}  // namespace

extern "C" {

SAFEARRAY* WINAPI SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
    if (rgsabound == nullptr) {
        return nullptr;
    }
    SAFEARRAY* psa = Allocate(vt, cDims);
    if (psa == nullptr) {
        return nullptr;
    }
    // Kept right-most dimension first.
    for (UINT i = 0; i < cDims; ++i) {
        // Bounds {A, B, C} are stored as {C, B, A}; SafeArrayGetLBound and SafeArrayGetUBound undo
        // this with cDims - nDim.
        psa->rgsabound[cDims - 1 - i] = rgsabound[i];
    }
    if (!AllocateData(psa)) {
        // Frees the block start, since Allocate returned an address kHeader bytes into it.
        std::free(BlockOf(psa));
        return nullptr;
    }
    return psa;
}

SAFEARRAY* WINAPI SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
    // SAFEARRAYBOUND lists cElements before lLbound.
    SAFEARRAYBOUND bound = {cElements, lLbound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT WINAPI SafeArrayDestroy(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return S_OK;
    }
    // A locked array is refused and left whole, so data obtained through SafeArrayAccessData stays
    // valid.
    if (psa->cLocks > 0) {
        return DISP_E_ARRAYISLOCKED;
    }
    // Owned strings, references and variants go first, then the element buffer, then the
    // descriptor block.
    ClearElements(psa);
    std::free(psa->pvData);
    std::free(BlockOf(psa));
    return S_OK;
}

HRESULT WINAPI SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
    if (ppsaOut == nullptr) {
        return E_INVALIDARG;
    }
    *ppsaOut = nullptr;
    if (psa == nullptr) {
        return S_OK;
    }
    // The copy is rebuilt from the source's type, so its flags and element size come from Allocate
    // rather than from the source's fields.
    SAFEARRAY* copy = Allocate(LoadVartype(psa), psa->cDims);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // Bounds are copied raw, already reversed, so no second reversal is needed.
    std::memcpy(copy->rgsabound, psa->rgsabound, psa->cDims * sizeof(SAFEARRAYBOUND));
    std::size_t count = 0;
    // Either failure leaves copy->pvData null from calloc, so freeing the block alone is enough.
    if (!CountElements(psa, count) || !AllocateData(copy)) {
        std::free(BlockOf(copy));
        return E_OUTOFMEMORY;
    }
    const auto* from = static_cast<const unsigned char*>(psa->pvData);
    auto* to = static_cast<unsigned char*>(copy->pvData);
    for (std::size_t i = 0; i < count; ++i) {
        HRESULT hr = CopyElement(psa->fFeatures, psa->cbElements, from + i * psa->cbElements,
                                 to + i * psa->cbElements);
        if (FAILED(hr)) {
            // Destroy releases the elements copied so far; the rest are still zero from calloc, so
            // ClearElements finds nothing to release in them.
            SafeArrayDestroy(copy);
            return hr;
        }
    }
    *ppsaOut = copy;
    return S_OK;
}

UINT WINAPI SafeArrayGetDim(SAFEARRAY* psa) {
    return psa != nullptr ? psa->cDims : 0;
}

UINT WINAPI SafeArrayGetElemsize(SAFEARRAY* psa) {
    return psa != nullptr ? psa->cbElements : 0;
}

HRESULT WINAPI SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
    if (psa == nullptr || pvt == nullptr) {
        return E_INVALIDARG;
    }
    *pvt = LoadVartype(psa);
    // VT_EMPTY only arises when no type was stored or inferred, so it doubles as the error signal.
    return *pvt == VT_EMPTY ? E_INVALIDARG : S_OK;
}

HRESULT WINAPI SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
    if (psa == nullptr || plLbound == nullptr) {
        return E_INVALIDARG;
    }
    // nDim counts from 1 in the caller's order, so dimension 1 of 3 is found at rgsabound[2].
    if (nDim < 1 || nDim > psa->cDims) {
        return DISP_E_BADINDEX;
    }
    *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
    if (psa == nullptr || plUbound == nullptr) {
        return E_INVALIDARG;
    }
    if (nDim < 1 || nDim > psa->cDims) {
        return DISP_E_BADINDEX;
    }
    // The sum is done in 64 bits so it cannot overflow before narrowing: lLbound -2 with 5
    // elements gives 2, and an empty dimension gives lLbound - 1.
    const SAFEARRAYBOUND& bound = psa->rgsabound[psa->cDims - nDim];
    *plUbound = static_cast<LONG>(static_cast<std::int64_t>(bound.lLbound) + bound.cElements - 1);
    return S_OK;
}

HRESULT WINAPI SafeArrayLock(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // The counter stops at 0xFFFF instead of going further.
    if (psa->cLocks == 0xFFFF) {
        return E_UNEXPECTED;
    }
    ++psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnlock(SAFEARRAY* psa) {
    if (psa == nullptr) {
        return E_INVALIDARG;
    }
    // An unlock without a lock is reported instead of wrapping the counter.
    if (psa->cLocks == 0) {
        return E_UNEXPECTED;
    }
    --psa->cLocks;
    return S_OK;
}

HRESULT WINAPI SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
    if (psa == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    // Access holds a lock until SafeArrayUnaccessData, so SafeArrayDestroy refuses the array
    // meanwhile.
    HRESULT hr = SafeArrayLock(psa);
    if (FAILED(hr)) {
        return hr;
    }
    *ppvData = psa->pvData;
    return S_OK;
}

HRESULT WINAPI SafeArrayUnaccessData(SAFEARRAY* psa) {
    return SafeArrayUnlock(psa);
}

HRESULT WINAPI SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
    if (psa == nullptr || rgIndices == nullptr || ppvData == nullptr) {
        return E_INVALIDARG;
    }
    // rgIndices[i] goes with rgsabound[i]; the first is the fastest-changing.
    std::size_t offset = 0;
    // Each stride is the product of the element counts before it. With stored bounds {0, 3} then
    // {0, 4}, indices {2, 1} give offset 2 + 1 * 3 = 5.
    std::size_t stride = 1;
    for (USHORT i = 0; i < psa->cDims; ++i) {
        const SAFEARRAYBOUND& bound = psa->rgsabound[i];
        // A signed 64-bit difference catches indices below the lower bound as negative instead of
        // wrapping.
        const std::int64_t index = static_cast<std::int64_t>(rgIndices[i]) - bound.lLbound;
        if (index < 0 || index >= static_cast<std::int64_t>(bound.cElements)) {
            return DISP_E_BADINDEX;
        }
        offset += static_cast<std::size_t>(index) * stride;
        stride *= bound.cElements;
    }
    *ppvData = static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
    return S_OK;
}

HRESULT WINAPI SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    if (pv == nullptr) {
        return E_INVALIDARG;
    }
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
    if (FAILED(hr)) {
        return hr;
    }
    // The caller's buffer gets its own copy: a new string, an added reference or a copied variant.
    return CopyElement(psa->fFeatures, psa->cbElements, element, pv);
}

HRESULT WINAPI SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(psa, rgIndices, &element);
    if (FAILED(hr)) {
        return hr;
    }
    // Strings and interfaces are passed as themselves, other types by address.
    if (psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH)) {
        // pv is the pointer value itself, so its address is passed for CopyElement to read from; a
        // null pv stores null.
        void* value = pv;
        void* copy = nullptr;
        hr = CopyElement(psa->fFeatures, psa->cbElements, &value, &copy);
        if (FAILED(hr)) {
            return hr;
        }
        // The old value is released only after the copy succeeded, so a failed string allocation
        // leaves the element as it was.
        void* old;
        std::memcpy(&old, element, sizeof old);
        if (psa->fFeatures & FADF_BSTR) {
            SysFreeString(static_cast<BSTR>(old));
        } else if (old != nullptr) {
            static_cast<IUnknown*>(old)->Release();
        }
        std::memcpy(element, &copy, sizeof copy);
        return S_OK;
    }
    // Every other type is read from pv, so a real address is required.
    if (pv == nullptr) {
        return E_INVALIDARG;
    }
    if (psa->fFeatures & FADF_VARIANT) {
        return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(pv));
    }
    std::memcpy(element, pv, psa->cbElements);
    return S_OK;
}

}  // extern "C"
