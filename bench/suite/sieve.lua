-- Sieve of Eratosthenes: the primes up to 8192 counted by striking out the multiples of each
-- prime in an array of booleans, round after round.
local size = tonumber(arg[1]) or 1000

local function primes(limit)
  local flags = {}
  for i = 1, limit do flags[i] = true end
  local count = 0
  for i = 2, limit do
    if flags[i] then
      count = count + 1
      for k = i + i, limit, i do flags[k] = false end
    end
  end
  return count
end

local total = 0
for round = 1, size do
  total = total + primes(8192 + round % 7)
end
print(total)
