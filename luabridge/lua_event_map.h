// Event descriptors of a native event source and the map that finds an event's entry by id
// or by name (ignoring case). User-interface thread only.
#pragma once

#include <cwctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

// One event of a source: {id, name}; a table ends with a null name. Ids are small, ascending,
// not necessarily dense.
struct LuaEventDescriptor {
    int id;
    const wchar_t* name;
};

// Orders names as _wcsicmp does.
struct LuaEventNameLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const auto x = std::towlower(static_cast<wint_t>(a[i]));
            const auto y = std::towlower(static_cast<wint_t>(b[i]));
            if (x != y) {
                return x < y;
            }
        }
        return a.size() < b.size();
    }
};

// Entries made from a descriptor table, one per descriptor; a later descriptor with the same
// id or name (in any case) takes that place. Owns its entries.
template <class Entry>
class CLuaEventMap {
  public:
    template <class Make>
    CLuaEventMap(const LuaEventDescriptor* table, Make make) {
        for (const LuaEventDescriptor* d = table; d != nullptr && d->name != nullptr; ++d) {
            owned_.push_back(make(d));
            Entry* entry = owned_.back().get();
            if (d->id >= 0) {
                // Grows only: a repeated smaller id must not cut later events off.
                if (static_cast<std::size_t>(d->id) >= byId_.size()) {
                    byId_.resize(static_cast<std::size_t>(d->id) + 1, nullptr);
                }
                byId_[static_cast<std::size_t>(d->id)] = entry;
            }
            byName_[d->name] = entry;
        }
    }

    // Null for a negative id, one past the end or one without a descriptor.
    Entry* FindById(int id) const {
        return id >= 0 && static_cast<std::size_t>(id) < byId_.size()
                   ? byId_[static_cast<std::size_t>(id)]
                   : nullptr;
    }
    Entry* FindByName(const std::wstring& name) const {
        auto it = byName_.find(name);
        return it == byName_.end() ? nullptr : it->second;
    }
    // Entries by id, in id order (null where no descriptor has the id).
    const std::vector<Entry*>& ById() const { return byId_; }

  private:
    std::vector<std::unique_ptr<Entry>> owned_;
    std::vector<Entry*> byId_;
    std::map<std::wstring, Entry*, LuaEventNameLess> byName_;
};
