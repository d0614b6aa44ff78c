-- The yop namespace: every yop object is reached by its dotted name (yop.text.utf8), each
-- intermediate name becoming a cached namespace table. Also the factory globals
-- "yop_get_object" and "yop_create_object" and the library yop.lua.utility (deep comparison,
-- table dump), and the queueing packet client "yop.velmora.shub.client". Built into the
-- program and run once when the yop modules are registered.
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

-- The packet client: a queue of requests sent one at a time as packets over one HTTP object.
-- Each entry is encoded with its request template, posted, and its response decoded with its
-- response template; the entry's handler gets (error number, table or nil).
local client_class = {}
client_class.__index = client_class

local function host_header(host, port)
  if tonumber(port) == 80 then
    return tostring(host)
  end
  return tostring(host) .. ':' .. tostring(port)
end

function client_class:on_create(host, port)
  local factory = ZUGetObject('zu.win32.net.asyn_http.factory')
  self.http = factory:create_instance()
  self.http:set_recv_timeout(90000)
  self.encoding = get_object('yop.velmora.shub.encoding')
  self.queue = {}
  self.request_id = 0
  self.request = {
    ['Request-Line'] = { Method = 'POST', ['Request-URI'] = '/', ['HTTP-Version'] = 'HTTP/1.1' },
    Headers = { Connection = 'close', Host = host_header(host, port) },
    Body = '',
  }
end

function client_class:push(request_template, request_data, response_template, handler, priority)
  if type(handler) ~= 'function' then
    error('client:push {please set on_resp_event with a function argument!}', 2)
  end
  local queue = self.queue
  queue[#queue + 1] = {
    request_template = request_template,
    request_data = request_data,
    response_template = response_template,
    handler = handler,
    priority = priority or 0,
    order = #queue,
  }
  -- Higher priority first; entries of one priority keep the order they came in.
  for i, entry in ipairs(queue) do
    entry.order = i
  end
  table.sort(queue, function(a, b)
    if a.priority ~= b.priority then
      return a.priority > b.priority
    end
    return a.order < b.order
  end)
  self:start_query()
  return 0
end

function client_class:start_query()
  local http = self.http
  while not http:is_requesting() and #self.queue > 0 do
    local entry = table.remove(self.queue, 1)
    local options = { no_http = true, no_encrypt = self.no_encrypt and true or false }
    local packet, code = self.encoding.encode(entry.request_template, entry.request_data, options)
    if not packet then
      -- The entry fails on its own; the queue goes on with the next one.
      entry.handler(code, nil)
    else
      local function finish()
        http:detach_event('on_asyn_http_response')
        http:detach_event('on_asyn_http_error')
      end
      http:attach_event('on_asyn_http_response', function(id, response)
        finish()
        local value, result = self.encoding.decode(entry.response_template, response.Body or '',
                                                    options)
        entry.handler(result, value)
        self:start_query()
      end)
      http:attach_event('on_asyn_http_error', function(id, error_code)
        finish()
        entry.handler(error_code, nil)
        self:start_query()
      end)
      self.request.Body = packet
      self.request_id = self.request_id + 1
      if http:request(self.request_id, self.request) then
        return
      end
      -- A request the HTTP object refuses has no event to wait for.
      finish()
      entry.handler(invalid_arg, nil)
    end
  end
end

function client_class:reset()
  self.queue = {}
  self.http:close()
  return 0
end

function client_class:set_opt(name, value)
  if name == 'recv_timeout' then
    self.http:set_recv_timeout(value)
  elseif name == 'keep_alive' then
    self.request.Headers.Connection = value and 'Keep-Alive' or 'close'
  elseif name == 'default_http_request' then
    local body = self.request.Body
    self.request = value
    self.request.Body = body
  else
    self[name] = value
  end
  return 0
end

function client_create_instance(opt)
  opt = type(opt) == 'table' and opt or {}
  local client = setmetatable({}, client_class)
  client:on_create(opt.host, opt.port)
  return client
end

local factory_create_object = create_object
create_object = function(name, arg)
  if name == 'yop.velmora.shub.client' then
    return client_create_instance(arg), 0
  end
  return factory_create_object(name, arg)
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
