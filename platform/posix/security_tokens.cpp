// Access tokens and integrity labels. The label of this process comes from the variable that
// CreateProcessAsUserA sets for its child (inherited by the child's own children, as a token
// is), else from the machine folder's security.ini; no rights depend on it.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/internal/handles.h"
#include "platform/posix/internal/spawn.h"
#include "platform/profile.h"
#include "platform/security.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// Hands out token handles that carry only an integrity label RID and a token type. The label
// reaches child processes through an environment variable that holds the label SID text. A
// process's own RID comes from that variable, else from the Integrity key of security.ini, else
// medium. The IntegrityLevels key in the same file can turn off reading, setting and passing on
// labels. SID text and binary SIDs are converted by hand, with the sub-authorities as DWORDs from
// byte 8 of the SID.
constexpr char kLabelVariable[] = "VELMORA_INTEGRITY";
// The last byte of the six-byte identifier authority of a label SID, which is written as
// S-1-16-<rid>.
constexpr BYTE kMandatoryAuthority = 16;
#ifndef ERROR_BAD_TOKEN_TYPE
// Used when the headers do not define ERROR_BAD_TOKEN_TYPE.
constexpr DWORD kBadTokenType = 1349;
#else
constexpr DWORD kBadTokenType = ERROR_BAD_TOKEN_TYPE;
#endif

// Handle-table object behind every token; both fields are set by NewToken, reported by
// GetTokenInformation and passed on by DuplicateTokenEx.
class TokenObject : public Object {
  public:
    DWORD integrityRid = SECURITY_MANDATORY_MEDIUM_RID;
    TOKEN_TYPE type = TokenPrimary;
};

// Reads one value from the [Tokens] section of security.ini in the machine folder; the
// 128-character buffer cuts longer values.
std::wstring SecuritySetting(const wchar_t* key, const wchar_t* fallback) {
    const std::wstring file = FromHostPath(MachineFolder() + "/security.ini");
    wchar_t value[128] = {};
    GetPrivateProfileStringW(L"Tokens", key, fallback, value, 128, file.c_str());
    return value;
}

// Levels are on unless the setting is exactly "0"; a missing file or key yields the fallback "1".
bool IntegrityLevelsExist() {
    return SecuritySetting(L"IntegrityLevels", L"1") != L"0";
}

// The label RID of a SID "S-1-16-<rid>"; false for any other SID.
bool LabelRid(PSID sid, DWORD& rid) {
    // Only a SID with one sub-authority and authority bytes 0,0,0,0,0,16 counts as a label:
    // S-1-16-8192 gives rid 8192.
    const auto* s = static_cast<const SID*>(sid);
    if (!IsValidSid(sid) || s->SubAuthorityCount != 1) {
        return false;
    }
    static const BYTE kLabel[6] = {0, 0, 0, 0, 0, kMandatoryAuthority};
    if (std::memcmp(s->IdentifierAuthority.Value, kLabel, 6) != 0) {
        return false;
    }
    rid = s->SubAuthority[0];
    return true;
}

bool LabelRidFromText(const std::wstring& text, DWORD& rid) {
    PSID sid = nullptr;
    // ConvertStringSidToSidW allocates with LocalAlloc, so the SID is released with LocalFree on
    // both outcomes.
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid)) {
        return false;
    }
    const bool ok = LabelRid(sid, rid);
    LocalFree(sid);
    return ok;
}

DWORD ProcessIntegrityRid() {
    DWORD rid = SECURITY_MANDATORY_MEDIUM_RID;
    // The inherited variable wins over the machine setting; a malformed value in either falls
    // through to the next source.
    const char* own = std::getenv(kLabelVariable);
    if (own != nullptr && LabelRidFromText(Utf8ToWide(own), rid)) {
        return rid;
    }
    if (LabelRidFromText(SecuritySetting(L"Integrity", L""), rid)) {
        return rid;
    }
    return SECURITY_MANDATORY_MEDIUM_RID;
}

HANDLE NewToken(DWORD rid, TOKEN_TYPE type) {
    auto token = std::make_shared<TokenObject>();
    token->integrityRid = rid;
    token->type = type;
    return AddHandle(token);
}

// Parses one decimal (or 0x hexadecimal) number of a SID text; false when none is there.
bool ParseNumber(const wchar_t*& p, unsigned long long& value) {
    wchar_t* end = nullptr;
    // The base is picked before the digit test, so "0x1F" reads as 31. A leading sign or space is
    // refused because the text must start with a digit, which wcstoull alone would not require.
    const int base = (p[0] == L'0' && (p[1] == L'x' || p[1] == L'X')) ? 16 : 10;
    if (!(std::iswdigit(static_cast<wint_t>(*p)))) {
        return false;
    }
    value = std::wcstoull(p, &end, base);
    if (end == p) {
        return false;
    }
    p = end;
    return true;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

extern "C" BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD, PHANDLE TokenHandle) {
    if (TokenHandle == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the current process, or a process object marked self, is accepted. Each call builds a
    // fresh token from ProcessIntegrityRid, so a label set on one token does not change what later
    // calls return.
    if (ProcessHandle != GetCurrentProcess()) {
        auto process = LookupHandle(ProcessHandle);
        auto* object = dynamic_cast<ProcessObject*>(process.get());
        if (object == nullptr || !object->self) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    *TokenHandle = NewToken(ProcessIntegrityRid(), TokenPrimary);
    return TRUE;
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE, DWORD, BOOL, PHANDLE TokenHandle) {
    if (TokenHandle != nullptr) {
        *TokenHandle = nullptr;
    }
    // No thread here ever carries its own token, so there is never a thread token.
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE hExistingToken, DWORD, LPSECURITY_ATTRIBUTES,
                                        SECURITY_IMPERSONATION_LEVEL ImpersonationLevel,
                                        TOKEN_TYPE TokenType, PHANDLE phNewToken) {
    auto token = LookupHandleAs<TokenObject>(hExistingToken);
    if (!token) {
        return FALSE;
    }
    // The duplicate keeps only the source's RID and takes the requested type; the impersonation
    // level is range-checked but not stored.
    if (phNewToken == nullptr || (TokenType != TokenPrimary && TokenType != TokenImpersonation) ||
        ImpersonationLevel < SecurityAnonymous || ImpersonationLevel > SecurityDelegation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *phNewToken = NewToken(token->integrityRid, TokenType);
    return TRUE;
}

extern "C" BOOL WINAPI GetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS infoClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength,
                                           PDWORD ReturnLength) {
    auto token = LookupHandleAs<TokenObject>(TokenHandle);
    if (!token) {
        return FALSE;
    }
    DWORD needed = 0;
    // TokenType needs only the enum. TokenIntegrityLevel needs the label header plus one SID,
    // whose single sub-authority already fits in sizeof(SID).
    if (infoClass == TokenType) {
        needed = sizeof(TOKEN_TYPE);
    } else if (infoClass == TokenIntegrityLevel && IntegrityLevelsExist()) {
        needed = sizeof(TOKEN_MANDATORY_LABEL) + sizeof(SID);
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The needed size is reported even when the buffer is too small, so callers can first ask with
    // a null buffer.
    if (ReturnLength != nullptr) {
        *ReturnLength = needed;
    }
    if (TokenInformation == nullptr || TokenInformationLength < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (infoClass == TokenType) {
        std::memcpy(TokenInformation, &token->type, sizeof(TOKEN_TYPE));
        return TRUE;
    }
    auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(TokenInformation);
    // The SID is written right after the header in the caller's buffer, so Label.Sid stays valid
    // as long as that buffer does.
    auto* sid = reinterpret_cast<SID*>(label + 1);
    sid->Revision = 1;
    sid->SubAuthorityCount = 1;
    std::memset(sid->IdentifierAuthority.Value, 0, 6);
    sid->IdentifierAuthority.Value[5] = kMandatoryAuthority;
    sid->SubAuthority[0] = token->integrityRid;
    label->Label.Sid = sid;
    label->Label.Attributes = SE_GROUP_INTEGRITY;
    return TRUE;
}

extern "C" BOOL WINAPI SetTokenInformation(HANDLE TokenHandle, TOKEN_INFORMATION_CLASS infoClass,
                                           LPVOID TokenInformation, DWORD TokenInformationLength) {
    auto token = LookupHandleAs<TokenObject>(TokenHandle);
    if (!token) {
        return FALSE;
    }
    if (infoClass != TokenIntegrityLevel || !IntegrityLevelsExist()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (TokenInformation == nullptr || TokenInformationLength < sizeof(TOKEN_MANDATORY_LABEL)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(TokenInformation);
    DWORD rid = 0;
    // The label must carry SE_GROUP_INTEGRITY and name an S-1-16 SID; its RID is taken as given.
    if ((label->Label.Attributes & SE_GROUP_INTEGRITY) == 0 || !LabelRid(label->Label.Sid, rid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    token->integrityRid = rid;
    return TRUE;
}

extern "C" BOOL WINAPI CreateProcessAsUserA(
    HANDLE hToken, LPCSTR lpApplicationName, LPSTR lpCommandLine,
    LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation) {
    auto token = LookupHandleAs<TokenObject>(hToken);
    if (!token) {
        return FALSE;
    }
    if (token->type != TokenPrimary) {
        SetLastError(kBadTokenType);
        return FALSE;
    }
    // The child's environment (the given block or this process's) carries the token's label.
    std::vector<std::string> entries;
    // The environment comes from this process when none is given, otherwise from the caller's wide
    // or narrow block.
    if (lpEnvironment == nullptr) {
        entries = HostEnvironment();
    } else if ((dwCreationFlags & CREATE_UNICODE_ENVIRONMENT) != 0) {
        // A block is a run of zero-ended strings closed by an empty one; wide entries are turned
        // into UTF-8 because the child gets a narrow block.
        for (auto* p = static_cast<const wchar_t*>(lpEnvironment); *p != L'\0';
             p += std::wcslen(p) + 1) {
            entries.push_back(platform::WideToUtf8(p));
        }
    } else {
        for (auto* p = static_cast<const char*>(lpEnvironment); *p != '\0';
             p += std::strlen(p) + 1) {
            entries.emplace_back(p);
        }
    }
    const std::string prefix = std::string(kLabelVariable) + "=";
    // Any label entry already present is dropped, so the child sees exactly one, or none when
    // levels are off; rid 4096 adds the entry with value S-1-16-4096.
    std::erase_if(entries, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (IntegrityLevelsExist()) {
        entries.push_back(prefix + "S-1-16-" + std::to_string(token->integrityRid));
    }
    std::string block;
    for (const auto& entry : entries) {
        block += entry;
        block.push_back('\0');
    }
    // The second zero closes the block after the last entry's own zero.
    block.push_back('\0');
    // CREATE_UNICODE_ENVIRONMENT is cleared because the rebuilt block is narrow.
    return CreateProcessA(lpApplicationName, lpCommandLine, lpProcessAttributes, lpThreadAttributes,
                          bInheritHandles,
                          dwCreationFlags & ~static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT),
                          block.data(), lpCurrentDirectory, lpStartupInfo, lpProcessInformation);
}

extern "C" BOOL WINAPI ConvertStringSidToSidW(LPCWSTR StringSid, PSID* Sid) {
    if (StringSid == nullptr || Sid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const wchar_t* p = StringSid;
    unsigned long long revision = 0;
    unsigned long long authority = 0;
    if ((p[0] != L'S' && p[0] != L's') || p[1] != L'-') {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    p += 2;
    std::vector<DWORD> subs;
    // The revision must be 1, and the authority must fit in the 48 bits of six bytes.
    bool ok = ParseNumber(p, revision) && revision == 1 && *p == L'-';
    if (ok) {
        ++p;
        ok = ParseNumber(p, authority) && authority < (1ull << 48);
    }
    // Each '-' must be followed by a number up to 0xFFFFFFFF; "S-1-16-0x2000" yields authority 16
    // and one sub-authority 8192.
    while (ok && *p == L'-') {
        ++p;
        unsigned long long sub = 0;
        ok = ParseNumber(p, sub) && sub <= 0xFFFFFFFFull;
        subs.push_back(static_cast<DWORD>(sub));
    }
    // Trailing text, no sub-authority or more than 15 of them is rejected.
    if (!ok || *p != L'\0' || subs.empty() || subs.size() > 15) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    // Eight bytes of revision, count and authority, then four per sub-authority: three
    // sub-authorities take 20 bytes.
    const DWORD length = 8 + 4 * static_cast<DWORD>(subs.size());
    auto* sid = static_cast<SID*>(LocalAlloc(LMEM_FIXED, length));
    if (sid == nullptr) {
        return FALSE;
    }
    sid->Revision = 1;
    sid->SubAuthorityCount = static_cast<BYTE>(subs.size());
    for (int i = 0; i < 6; ++i) {
        // The authority is stored big-endian, lowest byte in Value[5].
        sid->IdentifierAuthority.Value[i] = static_cast<BYTE>(authority >> (8 * (5 - i)));
    }
    // The sub-authorities run past the declared array, inside the block just allocated.
    auto* out = reinterpret_cast<BYTE*>(sid) + 8;
    std::memcpy(out, subs.data(), subs.size() * sizeof(DWORD));
    *Sid = sid;
    return TRUE;
}

extern "C" BOOL WINAPI ConvertStringSidToSidA(LPCSTR StringSid, PSID* Sid) {
    if (StringSid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return ConvertStringSidToSidW(platform::Utf8ToWide(StringSid).c_str(), Sid);
}

extern "C" BOOL WINAPI ConvertSidToStringSidW(PSID Sid, LPWSTR* StringSid) {
    if (!IsValidSid(Sid) || StringSid == nullptr) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    const auto* s = static_cast<const SID*>(Sid);
    unsigned long long authority = 0;
    for (int i = 0; i < 6; ++i) {
        // The bytes are read back big-endian, matching ConvertStringSidToSidW; the text always
        // starts "S-1-" because IsValidSid admits only revision 1.
        authority = (authority << 8) | s->IdentifierAuthority.Value[i];
    }
    std::wstring text = L"S-1-" + std::to_wstring(authority);
    const BYTE* subs = reinterpret_cast<const BYTE*>(s) + 8;
    for (BYTE i = 0; i < s->SubAuthorityCount; ++i) {
        DWORD sub = 0;
        std::memcpy(&sub, subs + 4 * i, sizeof(sub));
        text += L"-" + std::to_wstring(sub);
    }
    // The caller frees the text with LocalFree.
    auto* out = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(wchar_t)));
    if (out == nullptr) {
        return FALSE;
    }
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    *StringSid = out;
    return TRUE;
}

extern "C" BOOL WINAPI IsValidSid(PSID pSid) {
    const auto* s = static_cast<const SID*>(pSid);
    return s != nullptr && s->Revision == 1 && s->SubAuthorityCount <= 15 ? TRUE : FALSE;
}

extern "C" DWORD WINAPI GetLengthSid(PSID pSid) {
    // Same layout as ConvertStringSidToSidW: 8 bytes plus 4 per sub-authority, or 0 when
    // IsValidSid refuses the SID.
    return IsValidSid(pSid) ? 8 + 4 * static_cast<const SID*>(pSid)->SubAuthorityCount : 0;
}

extern "C" UCHAR* WINAPI GetSidSubAuthorityCount(PSID pSid) {
    return &static_cast<SID*>(pSid)->SubAuthorityCount;
}

extern "C" DWORD* WINAPI GetSidSubAuthority(PSID pSid, DWORD nSubAuthority) {
    // Sub-authority n lies at byte 8 + 4n.
    return reinterpret_cast<DWORD*>(reinterpret_cast<BYTE*>(pSid) + 8 + 4 * nSubAuthority);
}
