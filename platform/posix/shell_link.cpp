// The shell link class (CLSID_ShellLink): IShellLinkW with IPersistFile over .lnk files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/com_servers.h"
#include "platform/posix/internal/files.h"
#include "platform/posix/internal/shell_link_format.h"
#include "platform/shell.h"

namespace platform::detail {
namespace {

// Turns the errno from ReadAll, or WriteAll's error value, into an HRESULT for Load and Save. Any
// value not listed, including the EFBIG from ReadAll's size cap, becomes E_FAIL.
HRESULT FromErrno(int error) {
    switch (error) {
        case ENOENT:
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        case ENOTDIR:
            return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        case EACCES:
        case EPERM:
        case EROFS:
            return E_ACCESSDENIED;
        case ENOSPC:
            return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
        default:
            return E_FAIL;
    }
}

// Copies text into a caller's buffer of cch characters, cutting it short when needed.
HRESULT CopyOut(const std::wstring& text, LPWSTR buffer, int cch) {
    // A count of zero or below leaves no room even for the terminator.
    if (buffer == nullptr || cch <= 0) {
        return E_INVALIDARG;
    }
    // At most cch - 1 characters are kept. For text "abcdef" and cch 4, the buffer gets "abc" plus
    // NUL and the call still returns S_OK, so truncation is not reported.
    const std::size_t count = std::min(text.size(), static_cast<std::size_t>(cch - 1));
    std::wmemcpy(buffer, text.data(), count);
    buffer[count] = L'\0';
    return S_OK;
}

// tv_sec is moved to the FILETIME epoch before scaling by 10^7 ticks per second. Nanoseconds are
// truncated to whole 100-ns ticks, so 250 ns adds 2 ticks.
FILETIME ToFileTime(const timespec& t) {
    // 100-nanosecond intervals since 1601-01-01.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<std::uint64_t>(t.tv_nsec) / 100;
    // The 64-bit tick count is split, with the low 32 bits in dwLowDateTime and the high 32 bits
    // in dwHighDateTime.
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Reads the whole file into bytes and retries reads interrupted by EINTR. On failure it returns
// false with the errno in error; the descriptor is closed on every path after a successful open.
bool ReadAll(const std::string& host, std::vector<std::uint8_t>& bytes, int& error) {
    const int fd = platform::detail::OpenFileContent(host);
    if (fd < 0) {
        error = errno;
        return false;
    }
    bytes.clear();
    std::uint8_t buffer[8192];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + n);
        // A shell link is small; refuse anything absurd rather than read it all.
        if (bytes.size() > (16u << 20)) {
            close(fd);
            error = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

// Writes the file through a temporary name and a rename, so a reader never sees half a link.
bool WriteAll(const std::string& host, const std::vector<std::uint8_t>& bytes, int& error) {
    // Only a file is replaced: a FIFO, a device or a link to one stays as it is.
    error = platform::detail::ReplaceFileAtomically(
        host, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // A zero result is success. Any other value is a failure, and Save hands that value to
    // FromErrno.
    return error == 0;
}

// Holds one link's fields in data_ and the Windows name it was loaded from or saved to in file_.
// Load parses bytes into data_, Save serializes data_, and every setter marks dirty_. Each
// accessor takes lock_, including the setters through SetText. The object starts with one
// reference and deletes itself when Release reaches zero.
class ShellLink final : public IShellLinkW, public IPersistFile {
  public:
    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // IUnknown is handed out through the IShellLinkW base, so every IUnknown query returns the
        // same pointer, as COM identity requires.
        if (riid == IID_IUnknown || riid == IID_IShellLinkW) {
            *ppv = static_cast<IShellLinkW*>(this);
        } else if (riid == IID_IPersistFile || riid == IID_IPersist) {
            *ppv = static_cast<IPersistFile*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        // Each successful query adds a reference that the caller must release.
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        // The remaining count is read before the delete, so no member is touched after the object
        // is freed.
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // IShellLinkW
    STDMETHODIMP GetPath(LPWSTR pszFile, int cch, WIN32_FIND_DATAW* pfd, DWORD) override {
        // Target reads both data_ and file_, so the lock is held for the whole call.
        std::lock_guard<std::mutex> guard(lock_);
        const std::wstring target = Target();
        HRESULT hr = CopyOut(target, pszFile, cch);
        if (FAILED(hr)) {
            return hr;
        }
        if (pfd != nullptr) {
            std::memset(pfd, 0, sizeof *pfd);
            pfd->dwFileAttributes = data_.fileAttributes;
            pfd->ftCreationTime = data_.creationTime;
            pfd->ftLastAccessTime = data_.accessTime;
            pfd->ftLastWriteTime = data_.writeTime;
            pfd->nFileSizeLow = data_.fileSize;
            const std::size_t slash = target.find_last_of(L"\\/");
            const std::wstring name =
                slash == std::wstring::npos ? target : target.substr(slash + 1);
            CopyOut(name, pfd->cFileName, MAX_PATH);
        }
        // With no target, the buffer holds an empty string and the result is S_FALSE.
        return target.empty() ? S_FALSE : S_OK;
    }
    STDMETHODIMP GetIDList(PIDLIST_ABSOLUTE* ppidl) override {
        if (ppidl == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(lock_);
        const std::wstring target = Target();
        *ppidl = target.empty() ? nullptr : ILCreateFromPathW(target.c_str());
        return *ppidl != nullptr ? S_OK : S_FALSE;
    }
    STDMETHODIMP SetIDList(PCIDLIST_ABSOLUTE pidl) override {
        wchar_t path[MAX_PATH];
        // The ID list is turned back into a path and handed to SetPath. No lock is taken here,
        // because SetPath takes lock_ and std::mutex does not allow a second lock from the same
        // thread.
        if (!SHGetPathFromIDListW(pidl, path)) {
            return E_INVALIDARG;
        }
        return SetPath(path);
    }
    STDMETHODIMP GetDescription(LPWSTR pszName, int cch) override {
        std::lock_guard<std::mutex> guard(lock_);
        return CopyOut(data_.name, pszName, cch);
    }
    // SetText takes the lock itself, so the single-string setters take none here.
    STDMETHODIMP SetDescription(LPCWSTR pszName) override { return SetText(data_.name, pszName); }
    STDMETHODIMP GetWorkingDirectory(LPWSTR pszDir, int cch) override {
        std::lock_guard<std::mutex> guard(lock_);
        return CopyOut(data_.workingDir, pszDir, cch);
    }
    STDMETHODIMP SetWorkingDirectory(LPCWSTR pszDir) override {
        return SetText(data_.workingDir, pszDir);
    }
    STDMETHODIMP GetArguments(LPWSTR pszArgs, int cch) override {
        std::lock_guard<std::mutex> guard(lock_);
        return CopyOut(data_.arguments, pszArgs, cch);
    }
    STDMETHODIMP SetArguments(LPCWSTR pszArgs) override {
        return SetText(data_.arguments, pszArgs);
    }
    STDMETHODIMP GetHotkey(WORD* pwHotkey) override {
        if (pwHotkey == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(lock_);
        *pwHotkey = data_.hotKey;
        return S_OK;
    }
    STDMETHODIMP SetHotkey(WORD wHotkey) override {
        std::lock_guard<std::mutex> guard(lock_);
        data_.hotKey = wHotkey;
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP GetShowCmd(int* piShowCmd) override {
        if (piShowCmd == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(lock_);
        *piShowCmd = static_cast<int>(data_.showCommand);
        return S_OK;
    }
    STDMETHODIMP SetShowCmd(int iShowCmd) override {
        std::lock_guard<std::mutex> guard(lock_);
        // The show command is stored as a DWORD, and GetShowCmd casts it back to int.
        data_.showCommand = static_cast<DWORD>(iShowCmd);
        dirty_ = true;
        return S_OK;
    }
    STDMETHODIMP GetIconLocation(LPWSTR pszIconPath, int cch, int* piIcon) override {
        if (piIcon == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(lock_);
        *piIcon = data_.iconIndex;
        return CopyOut(data_.iconLocation, pszIconPath, cch);
    }
    STDMETHODIMP SetIconLocation(LPCWSTR pszIconPath, int iIcon) override {
        // The index is stored only when the path is accepted, so a null path leaves both the path
        // and the index unchanged.
        HRESULT hr = SetText(data_.iconLocation, pszIconPath);
        if (SUCCEEDED(hr)) {
            std::lock_guard<std::mutex> guard(lock_);
            data_.iconIndex = iIcon;
        }
        return hr;
    }
    STDMETHODIMP SetRelativePath(LPCWSTR pszPathRel, DWORD) override {
        return SetText(data_.relativePath, pszPathRel);
    }
    // This only checks that the current target exists on the host; the window and flags are not
    // used. An empty target counts as resolved.
    STDMETHODIMP Resolve(HWND, DWORD) override {
        std::lock_guard<std::mutex> guard(lock_);
        const std::wstring target = Target();
        if (target.empty()) {
            return S_OK;
        }
        std::string host;
        struct stat st;
        if (!ToHostPath(target.c_str(), host) || stat(host.c_str(), &st) != 0) {
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
        return S_OK;
    }
    STDMETHODIMP SetPath(LPCWSTR pszFile) override {
        if (pszFile == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(lock_);
        std::wstring path = pszFile;
        // Surrounding quotes are stripped. "\"C:\\a b\\x.exe\"" becomes C:\a b\x.exe, while a
        // single quote character is kept as it is.
        if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
            path = path.substr(1, path.size() - 2);
        }
        // SetLinkInfoTarget puts a UNC path into netName and the suffix, and any other path into
        // localBasePath.
        SetLinkInfoTarget(data_, path);
        data_.fileAttributes = 0;
        data_.fileSize = 0;
        data_.creationTime = data_.accessTime = data_.writeTime = FILETIME{0, 0};
        // Like the shell, keep what the target looks like now.
        std::string host;
        struct stat st;
        if (!path.empty() && ToHostPath(path.c_str(), host) && stat(host.c_str(), &st) == 0) {
            // Only a directory is told apart; every other kind of entry gets
            // FILE_ATTRIBUTE_ARCHIVE. When stat fails, the attributes, size and times stay zero.
            data_.fileAttributes =
                S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
            // The size is cut to its low 32 bits, the width the link format stores.
            data_.fileSize = static_cast<DWORD>(st.st_size);
            data_.writeTime = ToFileTime(st.st_mtim);
            data_.accessTime = ToFileTime(st.st_atim);
            data_.creationTime = ToFileTime(st.st_ctim);
        }
        dirty_ = true;
        return S_OK;
    }

    // IPersistFile
    STDMETHODIMP GetClassID(CLSID* pClassID) override {
        if (pClassID == nullptr)
            return E_INVALIDARG;
        *pClassID = CLSID_ShellLink;
        return S_OK;
    }
    STDMETHODIMP IsDirty() override {
        std::lock_guard<std::mutex> guard(lock_);
        return dirty_ ? S_OK : S_FALSE;
    }
    // The file is read and parsed before the lock is taken, so a failed read or parse leaves
    // data_, file_ and dirty_ unchanged. Only on success does the name become current for Target
    // and GetCurFile.
    STDMETHODIMP Load(LPCOLESTR pszFileName, DWORD) override {
        if (pszFileName == nullptr) {
            return E_INVALIDARG;
        }
        std::string host;
        if (!ToHostPath(pszFileName, host)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        std::vector<std::uint8_t> bytes;
        int error = 0;
        if (!ReadAll(host, bytes, error)) {
            return FromErrno(error);
        }
        ShellLinkData parsed;
        if (!ParseShellLink(bytes.data(), bytes.size(), parsed)) {
            return E_FAIL;
        }
        std::lock_guard<std::mutex> guard(lock_);
        data_ = std::move(parsed);
        file_ = pszFileName;
        dirty_ = false;
        return S_OK;
    }
    STDMETHODIMP Save(LPCOLESTR pszFileName, BOOL fRemember) override {
        std::lock_guard<std::mutex> guard(lock_);
        // A null name means the remembered file, and if none is remembered the call gives
        // E_INVALIDARG.
        const std::wstring name = pszFileName != nullptr ? pszFileName : file_;
        if (name.empty()) {
            return E_INVALIDARG;
        }
        std::string host;
        if (!ToHostPath(name.c_str(), host)) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        int error = 0;
        if (!WriteAll(host, SerializeShellLink(data_), error)) {
            return FromErrno(error);
        }
        // Saving to another name with fRemember FALSE leaves file_ and dirty_ as they were. A save
        // to the current file, or with fRemember TRUE, adopts the name and clears dirty_.
        if (pszFileName == nullptr || fRemember) {
            file_ = name;
            dirty_ = false;
        }
        return S_OK;
    }
    // Save finishes its write before returning, so there is nothing left to complete.
    STDMETHODIMP SaveCompleted(LPCOLESTR) override { return S_OK; }
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName) override {
        if (ppszFileName == nullptr)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> guard(lock_);
        *ppszFileName = nullptr;
        if (file_.empty()) {
            return S_FALSE;
        }
        // The caller owns this CoTaskMemAlloc copy, whose byte count includes the NUL. With no
        // current file the result is S_FALSE and the pointer stays null.
        const std::size_t bytes = (file_.size() + 1) * sizeof(wchar_t);
        *ppszFileName = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
        if (*ppszFileName == nullptr)
            return E_OUTOFMEMORY;
        std::memcpy(*ppszFileName, file_.c_str(), bytes);
        return S_OK;
    }

  private:
    ~ShellLink() = default;

    // Shared body of the string setters. A null text is rejected and the field keeps its value;
    // otherwise the field is written and dirty_ is set under lock_, so callers must not already
    // hold it.
    HRESULT SetText(std::wstring& field, LPCWSTR text) {
        if (text == nullptr) {
            return E_INVALIDARG;
        }
        std::lock_guard<std::mutex> guard(lock_);
        field = text;
        dirty_ = true;
        return S_OK;
    }

    // The target: the link info's path, else the relative path against the link's folder.
    std::wstring Target() const {
        std::wstring target = LinkInfoTarget(data_);
        if (!target.empty() || data_.relativePath.empty()) {
            return target;
        }
        const std::size_t slash = file_.find_last_of(L'\\');
        std::wstring relative = data_.relativePath;
        if (slash == std::wstring::npos) {
            return relative;
        }
        std::wstring folder = file_.substr(0, slash);
        while (relative.rfind(L"..\\", 0) == 0) {
            relative.erase(0, 3);
            const std::size_t up = folder.find_last_of(L'\\');
            if (up != std::wstring::npos)
                folder.erase(up);
        }
        if (relative.rfind(L".\\", 0) == 0)
            relative.erase(0, 2);
        return folder + L"\\" + relative;
    }

    // The starting count of 1 is the creator's reference, which CreateShellLink drops after
    // QueryInterface.
    std::atomic<ULONG> refs_{1};
    mutable std::mutex lock_;
    ShellLinkData data_;
    std::wstring file_;
    // Set by every setter and cleared by Load and by a Save that adopts its name; IsDirty reports
    // it.
    bool dirty_ = false;
};

}  // namespace

// The construction reference is released after QueryInterface. On success the object lives on
// through the caller's reference; on failure the count reaches zero, the object is deleted, and
// *ppv is left null.
HRESULT CreateShellLink(IUnknown* outer, REFIID riid, void** ppv) {
    if (outer != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    auto* link = new ShellLink();
    HRESULT hr = static_cast<IShellLinkW*>(link)->QueryInterface(riid, ppv);
    static_cast<IShellLinkW*>(link)->Release();
    return hr;
}

}  // namespace platform::detail
