// The lock of the catalogue file against a build: a lock file beside the catalogue, taken by
// the database-build start mode for the whole build and by the running program for each of
// its writes, so that two builds never run at once and a build never puts a new file in place
// while a write goes into the old one, whatever runtime folder each process has.
#pragma once

#include <string>

#include "platform/win32.h"

namespace storage {

// File name of the build lock in the catalogue's folder.
inline constexpr wchar_t kCatalogueBuildLockName[] = L"Software.dat.lock";

class CatalogueBuildLock {
  public:
    CatalogueBuildLock() = default;
    CatalogueBuildLock(const CatalogueBuildLock&) = delete;
    CatalogueBuildLock& operator=(const CatalogueBuildLock&) = delete;
    ~CatalogueBuildLock() { Release(); }

    // Takes the lock in `folder` (made when missing), tried again within `waitMs` without
    // blocking: WAIT_OBJECT_0 when taken, WAIT_TIMEOUT while another build holds it past the
    // wait, WAIT_FAILED when the lock file cannot be made or locked.
    DWORD Acquire(const std::wstring& folder, DWORD waitMs);
    void Release() noexcept;
    bool Held() const { return file_ != nullptr; }

  private:
    HANDLE file_ = nullptr;
};

}  // namespace storage
