// INI-style store: named sections of ordered key=value items, all wide text, kept in memory and
// loaded from and saved to a UTF-16 little-endian file with a byte-order mark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zu::config {

// Sections and items keep the order in which they were first added; names and keys match
// exactly (case-sensitive). A dirty flag tells whether a value was set since the last load,
// save or clear. No lock: one thread uses a store.
class config {
  public:
    config();
    virtual ~config();

    // Clears the store and reads the file: UTF-16 little-endian (with or without the mark) or
    // 8-bit text in the ANSI code page. False only when the file cannot be opened or read.
    bool load(const std::wstring& path);
    // The same reading over bytes laid out as the file.
    void load_from_memory(const void* bytes, std::size_t size);
    // Writes the whole store to a temporary file beside the target and then puts it in the
    // target's place, so a failed save leaves the previous file whole. Clean on success. A
    // store whose file would be larger than load reads is not written (false, last error
    // ERROR_FILE_TOO_LARGE).
    bool save(const std::wstring& path);

    // Stores the value; false (the store unchanged, last error 20100001) when the file could
    // not give it back as set: a line break in the section, key or value, an empty section
    // name, an "=" in the key, or a key that would make its line read as a section header.
    // A value holding "#" is saved with one more "#" at its end, which the loader cuts, so it
    // reads back whole.
    bool set_string(const std::wstring& section, const std::wstring& key,
                    const std::wstring& value);
    bool set_uint32(const std::wstring& section, const std::wstring& key, std::uint32_t number);
    bool set_uint64(const std::wstring& section, const std::wstring& key, std::uint64_t number);
    bool set_bool(const std::wstring& section, const std::wstring& key, bool flag);

    // The value, or the default when the section or the key does not exist.
    std::wstring get_string(const std::wstring& section, const std::wstring& key,
                            const std::wstring& default_value) const;
    // Decimal text after optional white space and sign, up to the first other character; no
    // digits gives 0. The 32-bit form keeps the low 32 bits.
    std::uint32_t get_uint32(const std::wstring& section, const std::wstring& key,
                             std::uint32_t default_value) const;
    std::uint64_t get_uint64(const std::wstring& section, const std::wstring& key,
                             std::uint64_t default_value) const;
    // True for "true" in any case or "1".
    bool get_bool(const std::wstring& section, const std::wstring& key, bool default_value) const;

    std::size_t get_section_count() const;
    // Out of range: false, the name empty, last error 20100001.
    bool get_section(std::size_t position, std::wstring& name) const;
    bool is_section_exist(const std::wstring& name) const;
    bool del_section(const std::wstring& name);
    // Out of range: 0 and last error 20100001.
    std::size_t get_item_count(std::size_t section_position) const;
    // Both outputs are emptied first; out of range: false and last error 20100001.
    bool get_item(std::size_t section_position, std::size_t item_position, std::wstring& key,
                  std::wstring& value) const;
    bool is_item_exist(const std::wstring& section, const std::wstring& key) const;
    bool del_item(const std::wstring& section, const std::wstring& key);

    // Removes every section; the store becomes clean.
    void clear();
    bool is_empty() const;
    bool is_dirty() const;

  private:
    // A sequence in order of first addition with an index from name to entry. Entries stay
    // where they were allocated, so a removal only drops one index node and closes the gap
    // in the sequence of pointers.
    template <class T>
    class ordered {
      public:
        std::size_t size() const { return entries_.size(); }
        const std::pair<std::wstring, T>& at(std::size_t position) const {
            return *entries_[position];
        }
        T* find(const std::wstring& name);
        const T* find(const std::wstring& name) const;
        // Appends an entry when the name is missing; true when it did.
        std::pair<T*, bool> find_or_add(const std::wstring& name);
        bool remove(const std::wstring& name);
        void clear();

      private:
        std::vector<std::unique_ptr<std::pair<std::wstring, T>>> entries_;
        std::map<std::wstring, std::pair<std::wstring, T>*> index_;
    };
    using section = ordered<std::wstring>;

    void read_lines(const std::wstring& text);
    // set_string without the checks: what the loader read is kept as read.
    void store(const std::wstring& section, const std::wstring& key, const std::wstring& value);

    ordered<section> sections_;
    bool dirty_ = false;
    bool cut_comments_ = true;
};

}  // namespace zu::config
