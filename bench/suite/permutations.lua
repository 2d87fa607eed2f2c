-- Permutations: every ordering of 1..n, made by swapping each item into place in turn and
-- swapping it back; each ordering is counted and folded into a checksum.
local size = tonumber(arg[1]) or 10

local function permute(items, k, n, tally)
  if k == n then
    tally.count = tally.count + 1
    tally.checksum = (tally.checksum * 31 + items[1] * 7 + items[2] * 3 + items[n]) % 1000003
    return
  end
  for i = k, n do
    items[k], items[i] = items[i], items[k]
    permute(items, k + 1, n, tally)
    items[k], items[i] = items[i], items[k]
  end
end

local items = {}
for i = 1, size do items[i] = i end
local tally = {count = 0, checksum = 0}
permute(items, 1, size, tally)
print(tally.count .. " " .. tally.checksum .. " " .. items[1] .. " " .. items[size])
