-- Linked lists: lists of cells (tables holding a value and the next cell) are built, copied,
-- reversed in place, walked and compared, round after round.
local size = tonumber(arg[1]) or 800

-- The list n, n - 1, ..., 1 counted down from the head: 1..n read from the tail.
local function build(n)
  local head = nil
  for i = 1, n do
    head = {value = i, rest = head}
  end
  return head
end

local function copy(list)
  if list == nil then return nil end
  local head = {value = list.value, rest = nil}
  local tail = head
  list = list.rest
  while list ~= nil do
    local cell = {value = list.value, rest = nil}
    tail.rest = cell
    tail = cell
    list = list.rest
  end
  return head
end

local function reverse(list)
  local done = nil
  while list ~= nil do
    local rest = list.rest
    list.rest = done
    done = list
    list = rest
  end
  return done
end

local function length(list)
  local count = 0
  while list ~= nil do
    count = count + 1
    list = list.rest
  end
  return count
end

local function same(first, second)
  while first ~= nil and second ~= nil do
    if first.value ~= second.value then return false end
    first = first.rest
    second = second.rest
  end
  return first == nil and second == nil
end

-- Every second cell dropped: the list keeps its first, third, fifth ... cells.
local function dropEverySecond(list)
  while list ~= nil and list.rest ~= nil do
    list.rest = list.rest.rest
    list = list.rest
  end
end

local function total(list)
  local sum = 0
  while list ~= nil do
    sum = sum + list.value
    list = list.rest
  end
  return sum
end

local checksum, mismatches = 0, 0
for round = 1, size do
  local first = build(500 + round % 100)
  local second = reverse(copy(first))
  if same(first, second) then mismatches = mismatches + 1 end
  if not same(first, reverse(copy(second))) then mismatches = mismatches + 1 end
  dropEverySecond(second)
  checksum = (checksum * 31 + total(second) + length(second) * 7 + second.value) % 1000003
end
print(checksum .. " " .. mismatches)
