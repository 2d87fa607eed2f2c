-- A text grown one piece at a time (the twin of string_grow.zarno).
local n = tonumber(arg[1]) or 200000
local total, s = 0, ""
for i = 1, n do
  s = s .. tostring(i) .. ","
  if i % 1000 == 0 then
    total = total + #s
    s = ""
  end
end
print(total + #s)
