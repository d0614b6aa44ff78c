/*
 * Records which hive file a registry root was loaded from and that hive's change count, so a
 * caller can later ask whether the hive is still the same. Take and IsCurrent both hold the
 * registry lock and go through HiveOf, which reloads a changed hive file before it is read. Only
 * HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER yield a stamp; for any other root, root_ stays null and
 * IsCurrent returns false.
 */
#include "platform/hive_stamp.h"

#include <utility>

#include "platform/posix/internal/registry_store.h"
#include "platform/registry.h"

namespace platform {
namespace {

using detail::LoadedHive;
using detail::Root;
using detail::TheRegistry;

// The root's hive, reloaded first when its file changed; null for other keys.
LoadedHive* HiveOf(HKEY root) REQUIRES(TheRegistry().lock) {
    if (root == HKEY_LOCAL_MACHINE) {
        return detail::RefreshedHive(Root::Machine);
    }
    if (root == HKEY_CURRENT_USER) {
        return detail::RefreshedHive(Root::User);
    }
    return nullptr;
}

}  // namespace

// Nulling the source's root makes a moved-from stamp report not current.
HiveStamp::HiveStamp(HiveStamp&& other) noexcept
    : root_(std::exchange(other.root_, nullptr)),
      path_(std::move(other.path_)),
      changes_(other.changes_) {}

HiveStamp& HiveStamp::operator=(HiveStamp&& other) noexcept {
    if (this != &other) {
        root_ = std::exchange(other.root_, nullptr);
        path_ = std::move(other.path_);
        changes_ = other.changes_;
    }
    return *this;
}

HiveStamp HiveStamp::Take(HKEY root) {
    HiveStamp stamp;
    detail::MutexLock guard(TheRegistry().lock);
    if (const LoadedHive* hive = HiveOf(root)) {
        stamp.root_ = root;
        stamp.path_ = hive->path;
        stamp.changes_ = hive->changes;
    }
    return stamp;
}

bool HiveStamp::IsCurrent() const {
    if (root_ == nullptr) {
        return false;
    }
    detail::MutexLock guard(TheRegistry().lock);
    const LoadedHive* hive = HiveOf(root_);
    return hive != nullptr && hive->path == path_ && hive->changes == changes_;
}

}  // namespace platform
