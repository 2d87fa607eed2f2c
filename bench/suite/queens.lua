-- N-queens: the solutions of every board from 4 x 4 up to the size, found by placing one queen
-- a row and backing out of every conflict. The columns and the two diagonals in use are marked
-- in tables of booleans.
local size = tonumber(arg[1]) or 12

local function place(row, n, columns, rising, falling)
  if row > n then return 1 end
  local found = 0
  for column = 1, n do
    if not columns[column] and not rising[row + column] and not falling[row - column + n] then
      columns[column] = true
      rising[row + column] = true
      falling[row - column + n] = true
      found = found + place(row + 1, n, columns, rising, falling)
      columns[column] = false
      rising[row + column] = false
      falling[row - column + n] = false
    end
  end
  return found
end

local function marks(count)
  local m = {}
  for i = 1, count do m[i] = false end
  return m
end

local total, checksum = 0, 0
for n = 4, size do
  local found = place(1, n, marks(n), marks(2 * n), marks(2 * n))
  total = total + found
  checksum = (checksum * 31 + found) % 1000003
end
print(total .. " " .. checksum)
