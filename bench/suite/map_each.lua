-- A table filled under integer keys, then summed by pairs over its keys and values.
local n = tonumber(arg[1]) or 1000000
local table_ = {}
for i = 1, n do
  table_[i] = i
end
local total = 0
for key, value in pairs(table_) do
  total = total + key + value
end
print(total)
