-- A JSON reader written in Lua (the twin of json_parse.zarno): a recursive descent over the
-- characters of a text, texts and numbers gathered a character at a time.
local NULL = {}

local Reader = {}
Reader.__index = Reader

function Reader.new(chars, digits)
  return setmetatable({chars = chars, pos = 1, digits = digits}, Reader)
end

function Reader:skip_space()
  while self.chars[self.pos] == " " do
    self.pos = self.pos + 1
  end
end

function Reader:value()
  self:skip_space()
  local c = self.chars[self.pos]
  if c == "{" then
    return self:object()
  elseif c == "[" then
    return self:list()
  elseif c == '"' then
    return self:text()
  elseif c == "t" then
    self.pos = self.pos + 4
    return true
  elseif c == "f" then
    self.pos = self.pos + 5
    return false
  elseif c == "n" then
    self.pos = self.pos + 4
    return NULL
  end
  return self:number()
end

function Reader:object()
  local result = {}
  self.pos = self.pos + 1
  self:skip_space()
  if self.chars[self.pos] == "}" then
    self.pos = self.pos + 1
    return result
  end
  while true do
    self:skip_space()
    local key = self:text()
    self:skip_space()
    self.pos = self.pos + 1
    result[key] = self:value()
    self:skip_space()
    if self.chars[self.pos] ~= "," then
      break
    end
    self.pos = self.pos + 1
  end
  self.pos = self.pos + 1
  return result
end

function Reader:list()
  local result = {}
  self.pos = self.pos + 1
  self:skip_space()
  if self.chars[self.pos] == "]" then
    self.pos = self.pos + 1
    return result
  end
  while true do
    result[#result + 1] = self:value()
    self:skip_space()
    if self.chars[self.pos] ~= "," then
      break
    end
    self.pos = self.pos + 1
  end
  self.pos = self.pos + 1
  return result
end

function Reader:text()
  local s = ""
  self.pos = self.pos + 1
  local c = self.chars[self.pos]
  while c ~= '"' do
    s = s .. c
    self.pos = self.pos + 1
    c = self.chars[self.pos]
  end
  self.pos = self.pos + 1
  return s
end

function Reader:number()
  local n, sign = 0, 1
  if self.chars[self.pos] == "-" then
    sign = -1
    self.pos = self.pos + 1
  end
  local d = self.digits[self.chars[self.pos]]
  while d ~= nil do
    n = n * 10 + d
    self.pos = self.pos + 1
    d = self.digits[self.chars[self.pos]]
  end
  return sign * n
end

local function walk(value)
  local kind = type(value)
  if kind == "number" then
    return value
  elseif kind == "string" then
    return #value
  elseif kind == "boolean" then
    return value and 1 or 0
  elseif value == NULL then
    return 0
  end
  local total = 0
  for _, item in pairs(value) do
    total = total + 1 + walk(item)
  end
  return total
end

local function block(first)
  local parts = {}
  for i = 0, 39 do
    local id = first + i
    parts[#parts + 1] = '{"id": ' .. id .. ', "name": "item' .. id .. '", "active": ' ..
      (id % 2 == 0 and "true" or "false") .. ', "tags": ["red", "green", "c' .. (id % 7) ..
      '"], "point": {"x": ' .. (id * 3) .. ', "y": [' .. (-id) .. ', null, "z"]}}'
  end
  return "[" .. table.concat(parts, ", ") .. "]"
end

local n = tonumber(arg[1]) or 25
local blocks = {}
for i = 1, n do
  blocks[i] = block(i * 40)
end
local text = "[" .. table.concat(blocks, ", ") .. "]"
local chars = {}
for c in text:gmatch(".") do
  chars[#chars + 1] = c
end
chars[#chars + 1] = ""
local digits = {}
for i = 0, 9 do
  digits[tostring(i)] = i
end
local total = #text
for _ = 1, 4 do
  local document = Reader.new(chars, digits):value()
  total = total + walk(document)
end
print(total)
