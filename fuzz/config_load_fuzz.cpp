// Reads arbitrary bytes as a configuration file; every item read must be found again by its
// section and key, and the store must come out clean.
#include <cstddef>
#include <cstdint>
#include <string>

#include "utility/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zu::config::config store;
    store.load_from_memory(data, size);
    if (store.is_dirty()) {
        __builtin_trap();
    }
    for (std::size_t s = 0; s < store.get_section_count(); ++s) {
        std::wstring name;
        if (!store.get_section(s, name) || name.empty()) {
            __builtin_trap();
        }
        for (std::size_t i = 0; i < store.get_item_count(s); ++i) {
            std::wstring key, value;
            if (!store.get_item(s, i, key, value) ||
                store.get_string(name, key, L"\x1F missing") != value) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
