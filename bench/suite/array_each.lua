-- Integers appended to a table, then summed by ipairs.
local n = tonumber(arg[1]) or 2000000
local items = {}
for i = 1, n do
  items[#items + 1] = i
end
local total = 0
for _, item in ipairs(items) do
  total = total + item
end
print(total)
