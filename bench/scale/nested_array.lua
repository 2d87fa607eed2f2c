-- Nested array: a table a million levels deep, each level holding the one built
-- before it, is built, walked to its bottom and dropped.
local n = tonumber(arg[1]) or 1000000
local root = {}
for _ = 1, n do
  root = {root}
end
local depth = 0
local level = root
while #level > 0 do
  depth = depth + 1
  level = level[1]
end
root = nil
print(depth)
