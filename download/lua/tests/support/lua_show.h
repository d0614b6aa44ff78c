// Lua text of `show(...)`, which gives its values as one text for a test to compare: each
// value through tostring, a table as "{a b}" (its array part), the values joined by commas.
#pragma once

namespace download::testing {

inline constexpr char kLuaShow[] = R"(
    function show(...)
        local parts = {}
        for i = 1, select('#', ...) do
            local v = select(i, ...)
            if type(v) == 'table' then
                local items = {}
                for j = 1, #v do items[j] = tostring(v[j]) end
                parts[i] = '{' .. table.concat(items, ' ') .. '}'
            else
                parts[i] = tostring(v)
            end
        end
        return table.concat(parts, ',')
    end)";

}  // namespace download::testing
