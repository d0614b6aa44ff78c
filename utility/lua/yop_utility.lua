-- The yop namespace: every yop object is reached by its dotted name (yop.text.utf8), each
-- intermediate name becoming a cached namespace table. Also the factory globals
-- "yop_get_object" and "yop_create_object" and the library yop.lua.utility (deep comparison,
-- table dump). Built into the program and run once when the yop modules are registered.
local ZUGetObject, ZUSetGlobal = ZUGetObject, ZUSetGlobal
local globals = _G
local type, tostring, tonumber, pairs, ipairs, next = type, tostring, tonumber, pairs, ipairs, next
local rawget, rawset, setmetatable, error = rawget, rawset, setmetatable, error
local abs, rep, concat = math.abs, string.rep, table.concat

local invalid_arg = 27000001

local namespace_meta = {}
namespace_meta.__index = function(space, key)
  local name = rawget(space, 'yop_name') .. '.' .. tostring(key)
  local object = ZUGetObject(name)
  if object then
    rawset(space, key, object)
    return object
  end
  local child = setmetatable({ yop_name = name }, namespace_meta)
  rawset(space, key, child)
  return child
end

local yop = rawget(globals, 'yop')
if type(yop) ~= 'table' then
  yop = {}
end
rawset(yop, 'yop_name', 'yop')
setmetatable(yop, namespace_meta)

-- The registered object of that name, else a runtime global that is set; nil and
-- invalid_arg otherwise.
local function get_object(name)
  if type(name) ~= 'string' then
    return nil, invalid_arg
  end
  local object = ZUGetObject(name)
  if object then
    return object, 0
  end
  local value = rawget(globals, name)
  if value ~= nil and value ~= false then
    return value, 0
  end
  return nil, invalid_arg
end

-- A new object made by the factory registered as name .. '.factory'.
local function create_object(name, arg)
  if type(name) ~= 'string' then
    return nil, invalid_arg
  end
  local factory, code = get_object(name .. '.factory')
  if not factory then
    return nil, code
  end
  local object, result = factory:create_instance(name, arg)
  if not result then
    error('yop_create_object: ' .. name .. '.factory gave no error number', 2)
  end
  return object, result
end

local utility = {}

-- True when every key of a is found in b with a matching value; numbers match within 0.00001.
-- With by_value, values of different types match by their text (1 and '1').
local function is_subset(a, b, by_value)
  if not by_value and type(a) ~= type(b) then
    return false
  end
  local kind = type(a)
  if kind ~= 'table' and kind ~= 'number' then
    return tostring(a) == tostring(b)
  end
  if kind == 'number' then
    local other = tonumber(b)
    return other ~= nil and abs(a - other) < 0.00001
  end
  if type(b) ~= 'table' then
    return false
  end
  for k, v in pairs(a) do
    if not is_subset(v, b[k], by_value) then
      return false
    end
  end
  return true
end

function utility.is_subset(a, b, by_value)
  return is_subset(a, b, by_value)
end

function utility.is_equal(a, b)
  return is_subset(a, b, false) and is_subset(b, a, false)
end

function utility.is_equal_value(a, b)
  return is_subset(a, b, true) and is_subset(b, a, true)
end

-- A tree view of a value: one line per entry, "+" for a table and "-" for any other value,
-- the key in parentheses, then the value; a table shown before is named by its path.
function utility.dump(root, depth, with_types)
  if root == nil then
    return 'nil'
  end
  local function typed(text, value)
    if with_types then
      return text .. '{' .. type(value) .. '}'
    end
    return text
  end
  local function scalar(value)
    return typed(' [' .. tostring(value) .. ']', value)
  end
  if type(root) ~= 'table' then
    return scalar(root)
  end
  local seen = { [root] = '.' }
  local function level_text(t, indent, path, level)
    if depth and level > depth then
      return '\n' .. indent .. '...'
    end
    if next(t) == nil then
      return typed(' [empty table]', t)
    end
    local keys = {}
    for k in pairs(t) do
      keys[#keys + 1] = k
    end
    local lines = {}
    for i, k in ipairs(keys) do
      local v = t[k]
      local plain = '(' .. tostring(k) .. ')'
      local key_text = typed(plain, k)
      if type(v) ~= 'table' then
        lines[i] = '-' .. key_text .. scalar(v)
      elseif seen[v] then
        lines[i] = '+' .. key_text .. ' {' .. seen[v] .. '}'
      else
        local child_path = path .. '.' .. plain
        seen[v] = child_path
        local child_indent = indent .. (i < #keys and '|' or ' ') .. rep(' ', #key_text)
        lines[i] = '+' .. key_text .. level_text(v, child_indent, child_path, level + 1)
      end
    end
    return '\n' .. indent .. concat(lines, '\n' .. indent)
  end
  return level_text(root, '', '', 1)
end

rawset(yop, 'lua', { utility = utility })

ZUSetGlobal('yop', yop)
ZUSetGlobal('yop.lua.utility', utility)
ZUSetGlobal('yop_get_object', get_object)
ZUSetGlobal('yop_create_object', create_object)
