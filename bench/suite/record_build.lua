-- Records built into a table's list, dropped and built again (the twin of record_build.zarno).
local n = tonumber(arg[1]) or 5000
local rounds = math.floor(200000 / n)
local total = 0
for _ = 1, rounds do
  local holder = {records = {}}
  for i = 1, n do
    local records = holder.records
    records[#records + 1] = {id = i, tags = {i, i + 1}, name = "n"}
  end
  local last = holder.records[n]
  total = total + #holder.records + last.id + last.tags[2] + #last.name
  holder = nil
  last = nil
end
print(total)
