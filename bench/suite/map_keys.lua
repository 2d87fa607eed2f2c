-- A table indexed by string keys made at run time (the twin of map_keys.zarno).
local n = tonumber(arg[1]) or 20000
local tbl = {}
for i = 1, n do
  tbl["key" .. tostring(i)] = i
end
local total = 0
for _ = 1, 10 do
  for i = 1, n do
    total = total + tbl["key" .. tostring(i)]
  end
end
print(total)
