-- Word frequencies of the text on standard input: each line lowered and split into words, each
-- word counted in a table; prints the words, the distinct words and the largest count.
local counts = {}
local total = 0
for line in io.lines() do
  for word in line:lower():gmatch("%a+") do
    counts[word] = (counts[word] or 0) + 1
    total = total + 1
  end
end
local distinct, most = 0, 0
for _, n in pairs(counts) do
  distinct = distinct + 1
  if n > most then
    most = n
  end
end
print(string.format("%d %d %d", total, distinct, most))
