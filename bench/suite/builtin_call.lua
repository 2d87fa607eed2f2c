-- Two library calls a turn, math.sqrt and math.abs, each found in the math table as a call by
-- name finds it.
local n = tonumber(arg[1]) or 3000000
local s = 0.0
for i = 1, n do
  s = s + math.sqrt(i) + math.abs(i - 5)
end
print(math.floor(s))
