#include "platform/hive_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/machine.h"
#include "platform/registry.h"

namespace platform {
namespace {

// The host file of a root in the current machine folder; empty for other keys.
std::string HiveFile(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) {
        return MachineFolder() + "/system.reg";
    }
    if (root == HKEY_CURRENT_USER) {
        return MachineFolder() + "/user.reg";
    }
    return std::string();
}

std::int64_t MtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

HiveStamp::~HiveStamp() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

HiveStamp::HiveStamp(HiveStamp&& other) noexcept
    : root_(other.root_),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      exists_(other.exists_),
      device_(other.device_),
      inode_(other.inode_),
      size_(other.size_),
      mtimeNs_(other.mtimeNs_) {
    other.root_ = nullptr;
}

HiveStamp& HiveStamp::operator=(HiveStamp&& other) noexcept {
    if (this != &other) {
        HiveStamp moved(std::move(other));
        std::swap(root_, moved.root_);
        std::swap(path_, moved.path_);
        std::swap(fd_, moved.fd_);
        std::swap(exists_, moved.exists_);
        std::swap(device_, moved.device_);
        std::swap(inode_, moved.inode_);
        std::swap(size_, moved.size_);
        std::swap(mtimeNs_, moved.mtimeNs_);
    }
    return *this;
}

HiveStamp HiveStamp::Take(HKEY root) {
    HiveStamp stamp;
    stamp.path_ = HiveFile(root);
    if (stamp.path_.empty()) {
        return stamp;
    }
    stamp.root_ = root;
    stamp.fd_ = open(stamp.path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (stamp.fd_ >= 0 && fstat(stamp.fd_, &st) == 0) {
        stamp.exists_ = true;
        stamp.device_ = st.st_dev;
        stamp.inode_ = st.st_ino;
        stamp.size_ = st.st_size;
        stamp.mtimeNs_ = MtimeNs(st);
    } else if (stamp.fd_ >= 0 || errno != ENOENT) {
        stamp.root_ = nullptr;  // a file that cannot be stamped is never current
    }
    return stamp;
}

bool HiveStamp::IsCurrent() const {
    if (root_ == nullptr || HiveFile(root_) != path_) {
        return false;
    }
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0) {
        return !exists_ && errno == ENOENT;
    }
    return exists_ && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_ && st.st_size == size_ &&
           MtimeNs(st) == mtimeNs_;
}

}  // namespace platform
