-- The same recursive fib as bench/fib_vm.cpp builds for the interpreter.
local function fib(n)
  if n < 2 then return n end
  return fib(n - 1) + fib(n - 2)
end
local n = tonumber(arg[1]) or 30
local runs = tonumber(arg[2]) or 3
local best = math.huge
local result
for _ = 1, runs do
  local start = os.clock()
  result = fib(n)
  local seconds = os.clock() - start
  if seconds < best then best = seconds end
end
print(string.format("result %d", result))
print(string.format("seconds %.4f", best))
