-- A table of string keys, each key looked up ten times.
local n = tonumber(arg[1]) or 20000
local keys, tbl = {}, {}
for i = 1, n do
  keys[i] = "key" .. tostring(i)
  tbl[keys[i]] = i
end
local total = 0
for _ = 1, 10 do
  for i = 1, n do
    total = total + tbl[keys[i]]
  end
end
print(total)
