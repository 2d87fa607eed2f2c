-- A tree of arrays: every node is an array whose first item is its value and whose other items
-- are its children. Trees of three children a node are grown, summed, measured and mirrored
-- into new trees, round after round.
local size = tonumber(arg[1]) or 100

local function grow(depth, value)
  local node = {value}
  if depth > 0 then
    for i = 1, 3 do
      node[#node + 1] = grow(depth - 1, (value * 3 + i) % 1009)
    end
  end
  return node
end

local function total(node)
  local sum = node[1]
  for i = 2, #node do
    sum = sum + total(node[i])
  end
  return sum
end

local function count(node)
  local c = 1
  for i = 2, #node do
    c = c + count(node[i])
  end
  return c
end

-- A new tree with the children in the opposite order and every value doubled.
local function mirror(node)
  local copy = {node[1] * 2 % 1009}
  for i = #node, 2, -1 do
    copy[#copy + 1] = mirror(node[i])
  end
  return copy
end

-- The values met going down the first child at each level.
local function leftEdge(node)
  local sum = 0
  while #node > 1 do
    sum = sum * 10 + node[1]
    node = node[2]
  end
  return sum + node[1]
end

local checksum = 0
for round = 1, size do
  local tree = grow(7, round)
  local mirrored = mirror(tree)
  checksum = (checksum * 31 + total(tree) + total(mirrored) + count(mirrored) +
              leftEdge(mirrored) % 1000) % 1000003
end
print(checksum)
