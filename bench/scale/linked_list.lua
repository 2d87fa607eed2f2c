-- Linked list: a list of tables, each holding the one built before it, is built,
-- walked and dropped.
local n = tonumber(arg[1]) or 1000000
local head = nil
for i = 1, n do
  head = {prev = head, value = i}
end
local total = 0
local node = head
while node ~= nil do
  total = total + node.value
  node = node.prev
end
head = nil
print(total)
