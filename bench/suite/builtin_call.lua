-- Two library calls a turn: math.sqrt and math.abs.
local n = tonumber(arg[1]) or 3000000
local sqrt, abs = math.sqrt, math.abs
local s = 0.0
for i = 1, n do
  s = s + sqrt(i) + abs(i - 5)
end
print(math.floor(s))
