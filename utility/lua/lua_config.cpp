/*
 * Exposes a configuration store to Lua as a class whose methods are the wrappers below. Each
 * wrapper takes the store from argument 1 through self, converts the remaining arguments from Lua
 * (strings to wide strings, integers, numbers, booleans), makes one call on the store and pushes
 * what that call returns. When argument 1 yields no store, a wrapper answers with a single nil,
 * except clear and collect, which return nothing. config_create_instance hands a new store to a
 * Lua object, and the "__gc" entry deletes it, so the Lua object owns the store from creation
 * until collection.
 */
#include "utility/lua/lua_config.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "utility/config.h"
#include "utility/lua/lua_args.h"

namespace zu::lua {

namespace {

using store = zu::config::config;

// Yields the store behind argument 1 for objects of kConfigClass; every wrapper checks for null
// before it reads any other argument.
store* self(lua_State* L) {
    return LuaTestSelf<store>(L, kConfigClass);
}

// Methods whose self is bad give one nil.
int nil_result(lua_State* L) {
    lua_pushnil(L);
    return 1;
}

// Reads a zero-based position for sections and items; lua_tointeger gives 0 for a value that is
// not a number, so a missing position means the first one.
std::size_t position_arg(lua_State* L, int index) {
    // A negative position wraps to a huge one and so reads as out of range.
    return static_cast<std::size_t>(lua_tointeger(L, index));
}

// The value passes through a double, so integers up to 2^53 arrive exact (2^40 + 3 stays
// 1099511627779); the int64 from number_to_int64 then converts modulo 2^64 to the unsigned result.
std::uint64_t uint64_arg(lua_State* L, int index) {
    return static_cast<std::uint64_t>(number_to_int64(lua_tonumber(L, index)));
}

int load(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->load(wide_arg(L, 2)));
    return 1;
}

int save(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->save(wide_arg(L, 2)));
    return 1;
}

int set_uint32(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    // The integer keeps only its low 32 bits, so 4294967295 and -1 store the same all-ones value.
    const bool stored = config->set_uint32(wide_arg(L, 2), wide_arg(L, 3),
                                           static_cast<std::uint32_t>(lua_tointeger(L, 4)));
    lua_pushboolean(L, stored ? 1 : 0);
    return 1;
}

int get_uint32(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    const std::uint32_t value = config->get_uint32(wide_arg(L, 2), wide_arg(L, 3),
                                                   static_cast<std::uint32_t>(lua_tointeger(L, 4)));
    // Going through int32 makes stored values above 2^31 - 1 come back negative: 4294967295
    // returns as -1, which the round-trip test asserts.
    lua_pushinteger(L, static_cast<lua_Integer>(static_cast<std::int32_t>(value)));
    return 1;
}

int set_uint64(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    const bool stored = config->set_uint64(wide_arg(L, 2), wide_arg(L, 3), uint64_arg(L, 4));
    lua_pushboolean(L, stored ? 1 : 0);
    return 1;
}

int get_uint64(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    const std::uint64_t value =
        config->get_uint64(wide_arg(L, 2), wide_arg(L, 3), uint64_arg(L, 4));
    // Pushed as a double, so a stored value above 2^53 comes back rounded.
    lua_pushnumber(L, static_cast<lua_Number>(value));
    return 1;
}

int set_bool(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    // lua_toboolean treats only nil and false as false, so 0 or an empty string stores true.
    const bool stored = config->set_bool(wide_arg(L, 2), wide_arg(L, 3), lua_toboolean(L, 4) != 0);
    lua_pushboolean(L, stored ? 1 : 0);
    return 1;
}

int get_bool(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->get_bool(wide_arg(L, 2), wide_arg(L, 3), lua_toboolean(L, 4) != 0));
    return 1;
}

int set_string(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    const bool stored = config->set_string(wide_arg(L, 2), wide_arg(L, 3), wide_arg(L, 4));
    lua_pushboolean(L, stored ? 1 : 0);
    return 1;
}

int get_string(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    push_wide(L, config->get_string(wide_arg(L, 2), wide_arg(L, 3), wide_arg(L, 4)));
    return 1;
}

int get_section_count(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(config->get_section_count()));
    return 1;
}

int get_section(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    std::wstring name;
    // An out-of-range position, a wrapped negative one included, gives one nil instead of a name.
    if (!config->get_section(position_arg(L, 2), name)) {
        return nil_result(L);
    }
    push_wide(L, name);
    return 1;
}

int is_section_exist(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->is_section_exist(wide_arg(L, 2)));
    return 1;
}

int del_section(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->del_section(wide_arg(L, 2)));
    return 1;
}

int get_item_count(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushinteger(L, static_cast<lua_Integer>(config->get_item_count(position_arg(L, 2))));
    return 1;
}

int get_item(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    std::wstring key;
    std::wstring value;
    // A failed lookup still returns two nils, so a caller's two-variable assignment sees the same
    // count either way; only a bad self gives a single nil.
    if (!config->get_item(position_arg(L, 2), position_arg(L, 3), key, value)) {
        lua_pushnil(L);
        lua_pushnil(L);
        return 2;
    }
    push_wide(L, key);
    push_wide(L, value);
    return 2;
}

int is_item_exist(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->is_item_exist(wide_arg(L, 2), wide_arg(L, 3)));
    return 1;
}

int del_item(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->del_item(wide_arg(L, 2), wide_arg(L, 3)));
    return 1;
}

int clear(lua_State* L) {
    // Nothing is pushed, whether or not argument 1 is a store.
    if (store* config = self(L)) {
        config->clear();
    }
    return 0;
}

int is_empty(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->is_empty());
    return 1;
}

int is_dirty(lua_State* L) {
    store* config = self(L);
    if (config == nullptr) {
        return nil_result(L);
    }
    lua_pushboolean(L, config->is_dirty());
    return 1;
}

int collect(lua_State* L) {
    if (store* config = self(L)) {
        *static_cast<void**>(lua_touserdata(L, 1)) = nullptr;
        // The userdata's pointer is zeroed just before this, so the object being collected no
        // longer refers to the store freed here.
        delete config;
    }
    return 0;
}

}  // namespace

// Each entry pairs a Lua name with its wrapper and leaves the third field null; the all-null entry
// ends the table.
const LuaMethodEntry kConfigMethods[] = {
    {"load", load, nullptr},
    {"save", save, nullptr},
    {"set_uint32", set_uint32, nullptr},
    {"get_uint32", get_uint32, nullptr},
    {"set_uint64", set_uint64, nullptr},
    {"get_uint64", get_uint64, nullptr},
    {"set_bool", set_bool, nullptr},
    {"get_bool", get_bool, nullptr},
    {"set_string", set_string, nullptr},
    {"get_string", get_string, nullptr},
    {"get_section_count", get_section_count, nullptr},
    {"get_section", get_section, nullptr},
    {"is_section_exist", is_section_exist, nullptr},
    {"del_section", del_section, nullptr},
    {"get_item_count", get_item_count, nullptr},
    {"get_item", get_item, nullptr},
    {"is_item_exist", is_item_exist, nullptr},
    {"del_item", del_item, nullptr},
    {"clear", clear, nullptr},
    {"is_empty", is_empty, nullptr},
    {"is_dirty", is_dirty, nullptr},
    {"__gc", collect, nullptr},
    {nullptr, nullptr, nullptr},
};

int config_create_instance(lua_State* L) {
    // The unique_ptr owns the store until ZULRT_PushZUObject returns 0; release then gives it to
    // the pushed object, which frees it through "__gc". On any other return the unique_ptr deletes
    // it here.
    std::unique_ptr<store> config(new (std::nothrow) store());
    if (ZULRT_PushZUObject(L, kConfigClass, config.get()) == 0) {
        config.release();
    }
    return 1;
}

}  // namespace zu::lua
