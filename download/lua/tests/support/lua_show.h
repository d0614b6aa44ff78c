// Lua helpers for tests to compare values with.
#pragma once

namespace download::testing {

// `show(...)` gives its values as one text for a test to compare: each value through
// tostring, a table as "{a b}" (its array part), the values joined by commas.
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

// `expect(name, got, want)` records a mismatch as a line "name: got <got>, want <want>" in the
// global `bad`, which it sets empty.
inline constexpr char kLuaExpect[] = R"(
    bad = ''
    function expect(name, got, want)
        if got ~= want then
            bad = bad .. name .. ': got ' .. tostring(got) .. ', want ' .. tostring(want) .. '\n'
        end
    end)";

}  // namespace download::testing
