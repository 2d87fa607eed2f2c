-- A long string built from many pieces. Pieces are joined in groups of 16,
-- then the groups in groups of 16, and so on, so that no level copies the
-- whole string more than once.
local n = tonumber(arg[1]) or 200000
local parts = {}
for i = 1, n do parts[i] = tostring(i) .. "," end
while #parts > 1 do
  local joined, chunk, count = {}, "", 0
  for i = 1, #parts do
    chunk = chunk .. parts[i]
    count = count + 1
    if count == 16 then
      joined[#joined + 1] = chunk
      chunk, count = "", 0
    end
  end
  if count > 0 then joined[#joined + 1] = chunk end
  parts = joined
end
print(#parts[1])
