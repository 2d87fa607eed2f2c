-- A numeric for loop with integer arithmetic in its body.
local n = tonumber(arg[1]) or 10000000
local total = 0
for i = 1, n do
  total = total + i % 7
end
print(total)
