-- Binary trees: allocation, recursion and collection. Trees of growing
-- depth are built and walked, and a long-lived tree stays alive.
local function make(depth)
  if depth == 0 then return {left = nil, right = nil} end
  return {left = make(depth - 1), right = make(depth - 1)}
end

local function check(node)
  if node.left == nil then return 1 end
  return 1 + check(node.left) + check(node.right)
end

local maxDepth = tonumber(arg[1]) or 14
local total = check(make(maxDepth + 1))
local longLived = make(maxDepth)
for depth = 4, maxDepth, 2 do
  local iterations = 1
  for _ = 1, maxDepth - depth + 4 do iterations = iterations * 2 end
  for _ = 1, iterations do
    total = total + check(make(depth))
  end
end
total = total + check(longLived)
print(total)
