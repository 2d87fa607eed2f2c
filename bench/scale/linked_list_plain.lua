-- Linked list, plain spelling: each node made empty with its defaults, then its fields
-- stored; built, walked and dropped.
local n = tonumber(arg[1]) or 1000000
local head = nil
for i = 1, n do
  local node = {prev = nil, value = 0}
  node.prev = head
  node.value = i
  head = node
end
local total = 0
local node = head
while node ~= nil do
  total = total + node.value
  node = node.prev
end
head = nil
node = nil
print(total)
