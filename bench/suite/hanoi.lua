-- Towers of Hanoi over table records: three towers, each a table holding its name and an
-- array of disks, every disk a table with its size. Each move takes the top disk of one tower
-- to another and checks that it lands on a larger one; a tally table counts the moves and
-- folds the sizes moved into a checksum. The tower is moved across and back again.
local size = tonumber(arg[1]) or 19

local function tower(name)
  return {name = name, disks = {}}
end

local function moveTop(source, onto, tally)
  local disks = source.disks
  local disk = table.remove(disks, #disks)
  disks = onto.disks
  local top = #disks
  if top > 0 then
    if disks[top].size < disk.size then
      tally.illegal = tally.illegal + 1
    end
  end
  disks[#disks + 1] = disk
  tally.moves = tally.moves + 1
  tally.checksum = (tally.checksum * 7 + disk.size * #onto.name) % 1000003
end

local function move(count, source, onto, spare, tally)
  if count > 0 then
    move(count - 1, source, spare, onto, tally)
    moveTop(source, onto, tally)
    move(count - 1, spare, onto, source, tally)
  end
end

local left, middle, right = tower("left"), tower("middle"), tower("right")
for s = size, 1, -1 do
  left.disks[#left.disks + 1] = {size = s}
end
local tally = {moves = 0, illegal = 0, checksum = 0}
move(size, left, right, middle, tally)
move(size, right, left, middle, tally)
print(tally.moves .. " " .. tally.illegal .. " " .. tally.checksum .. " " .. #left.disks .. " " ..
      left.disks[1].size)
