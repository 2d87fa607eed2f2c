-- A JSON round trip: a nested structure of records encoded to text and
-- decoded again, several times. Lua has no JSON of its own, so a small codec
-- written in Lua is part of the program. Objects keep their key order in
-- `order` (as the other languages' maps do); `null` stands for JSON null.
local null = setmetatable({}, {__tostring = function() return "null" end})

local function object(...)
  local o = {order = {}, fields = {}}
  local args = {...}
  for i = 1, #args, 2 do
    o.order[#o.order + 1] = args[i]
    o.fields[args[i]] = args[i + 1]
  end
  return o
end

local escapes = {['"'] = '\\"', ['\\'] = '\\\\', ['\b'] = '\\b', ['\f'] = '\\f',
                 ['\n'] = '\\n', ['\r'] = '\\r', ['\t'] = '\\t'}

local function encode_string(s, out)
  out[#out + 1] = '"' .. s:gsub('[%c"\\]', function(c)
    return escapes[c] or string.format("\\u%04x", c:byte())
  end) .. '"'
end

local function encode(v, out)
  local t = type(v)
  if v == null then
    out[#out + 1] = "null"
  elseif t == "boolean" then
    out[#out + 1] = v and "true" or "false"
  elseif t == "number" then
    -- Integral values print as integers (LuaJIT has only floating-point numbers).
    out[#out + 1] = v == math.floor(v) and string.format("%d", v) or string.format("%.17g", v)
  elseif t == "string" then
    encode_string(v, out)
  elseif v.order then
    out[#out + 1] = "{"
    for i, k in ipairs(v.order) do
      if i > 1 then out[#out + 1] = "," end
      encode_string(k, out)
      out[#out + 1] = ":"
      encode(v.fields[k], out)
    end
    out[#out + 1] = "}"
  else
    out[#out + 1] = "["
    for i = 1, #v do
      if i > 1 then out[#out + 1] = "," end
      encode(v[i], out)
    end
    out[#out + 1] = "]"
  end
end

local decode_value

local function skip(s, pos)
  return s:find("[^ \t\r\n]", pos) or #s + 1
end

local function decode_string(s, pos)
  local out = {}
  pos = pos + 1
  while true do
    local stop = s:find('["\\]', pos)
    if not stop then error("unterminated string") end
    out[#out + 1] = s:sub(pos, stop - 1)
    if s:sub(stop, stop) == '"' then return table.concat(out), stop + 1 end
    local c = s:sub(stop + 1, stop + 1)
    if c == "u" then
      -- Only the code points below 128 that the encoder escapes come back here.
      out[#out + 1] = string.char(tonumber(s:sub(stop + 2, stop + 5), 16))
      pos = stop + 6
    else
      local plain = {b = "\b", f = "\f", n = "\n", r = "\r", t = "\t"}
      out[#out + 1] = plain[c] or c
      pos = stop + 2
    end
  end
end

decode_value = function(s, pos)
  pos = skip(s, pos)
  local c = s:sub(pos, pos)
  if c == "{" then
    local o = object()
    pos = skip(s, pos + 1)
    if s:sub(pos, pos) == "}" then return o, pos + 1 end
    while true do
      local key
      key, pos = decode_string(s, skip(s, pos))
      pos = skip(s, pos) + 1
      local value
      value, pos = decode_value(s, pos)
      o.order[#o.order + 1] = key
      o.fields[key] = value
      pos = skip(s, pos)
      c = s:sub(pos, pos)
      pos = pos + 1
      if c == "}" then return o, pos end
    end
  elseif c == "[" then
    local a = {}
    pos = skip(s, pos + 1)
    if s:sub(pos, pos) == "]" then return a, pos + 1 end
    while true do
      local value
      value, pos = decode_value(s, pos)
      a[#a + 1] = value
      pos = skip(s, pos)
      c = s:sub(pos, pos)
      pos = pos + 1
      if c == "]" then return a, pos end
    end
  elseif c == '"' then
    return decode_string(s, pos)
  elseif s:sub(pos, pos + 3) == "true" then
    return true, pos + 4
  elseif s:sub(pos, pos + 4) == "false" then
    return false, pos + 5
  elseif s:sub(pos, pos + 3) == "null" then
    return null, pos + 4
  end
  local text = s:match("^-?%d+%.?%d*[eE]?[-+]?%d*", pos)
  return tonumber(text), pos + #text
end

local n = tonumber(arg[1]) or 2000
local records = {}
for i = 1, n do
  records[i] = object("id", i, "name", "item" .. tostring(i), "active", i % 2 == 0,
                      "tags", {"red", "green", tostring(i % 10)},
                      "point", object("x", i, "y", {i * 2, null, "z"}))
end
local document = object("title", "inventory", "count", n, "records", records)
local total = 0
for _ = 1, 10 do
  local out = {}
  encode(document, out)
  local text = table.concat(out)
  local decoded = decode_value(text, 1)
  total = total + #text + decoded.fields.count
  for _, record in ipairs(decoded.fields.records) do
    local f = record.fields
    total = total + f.point.fields.y[1] + #f.tags[3]
    if f.active then total = total + 1 end
  end
end
print(total)
