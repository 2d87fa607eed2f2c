-- A task scheduler simulation: six tasks of four kinds hand packets to each other under a
-- priority scheduler. Each task's step is a closure, called with the packet it receives (or
-- nil) and the task's own record; the closure calls the scheduler's method for its kind, which
-- answers the task to run next. An idle task releases the two devices at random until its count
-- runs out; a worker fills work packets with letters for two handlers, which pass the letters
-- one by one to their device in device packets.
local size = tonumber(arg[1]) or 200000

local function packet(link, kind)
  return {link = link, kind = kind, sender = 0, count = 0, letters = {0, 0, 0, 0}}
end

local function task(id, priority, queue, waiting, action, data)
  return {id = id, priority = priority, queue = queue, held = false, waiting = waiting,
          action = action, data = data, following = nil}
end

local Scheduler = {}
Scheduler.__index = Scheduler

function Scheduler.new()
  return setmetatable({tasks = {}, list = nil, current = nil, sent = 0, holds = 0, printed = 0,
                       checksum = 0}, Scheduler)
end

-- Tasks are added in rising priority: the list runs from the highest.
function Scheduler:add(t)
  self.tasks[#self.tasks + 1] = t
  t.following = self.list
  self.list = t
end

function Scheduler:run()
  local t = self.list
  while t ~= nil do
    if t.held or (t.waiting and t.queue == nil) then
      t = t.following
    else
      local p = nil
      if t.waiting then
        p = t.queue
        t.queue = p.link
        t.waiting = false
      end
      self.current = t
      t = t.action(p, t.data)
    end
  end
end

function Scheduler:wait()
  self.current.waiting = true
  return self.current
end

function Scheduler:hold()
  self.holds = self.holds + 1
  self.current.held = true
  return self.current.following
end

function Scheduler:release(id)
  local t = self.tasks[id]
  t.held = false
  if t.priority > self.current.priority then return t end
  return self.current
end

function Scheduler:send(p, id)
  local t = self.tasks[id]
  self.sent = self.sent + 1
  p.link = nil
  p.sender = self.current.id
  if t.queue == nil then
    t.queue = p
    if t.priority > self.current.priority and not t.held then return t end
  else
    local last = t.queue
    while last.link ~= nil do last = last.link end
    last.link = p
  end
  return self.current
end

function Scheduler:idle(p, data)
  data.count = data.count - 1
  if data.count == 0 then return self:hold() end
  data.seed = data.seed * 16807 % 2147483647
  if data.seed % 4 < 2 then return self:release(5) end
  return self:release(6)
end

function Scheduler:worker(p, data)
  if p == nil then return self:wait() end
  data.destination = 7 - data.destination
  p.count = 0
  for i = 1, 4 do
    data.letter = data.letter % 26 + 1
    p.letters[i] = data.letter
  end
  return self:send(p, data.destination)
end

function Scheduler:append(queue, p)
  p.link = nil
  if queue == nil then return p end
  local last = queue
  while last.link ~= nil do last = last.link end
  last.link = p
  return queue
end

function Scheduler:handler(p, data)
  if p ~= nil then
    if p.kind == 1 then
      data.works = self:append(data.works, p)
    else
      data.devices = self:append(data.devices, p)
    end
  end
  local work = data.works
  if work ~= nil then
    if work.count == 4 then
      data.works = work.link
      return self:send(work, 2)
    end
    local device = data.devices
    if device ~= nil then
      data.devices = device.link
      work.count = work.count + 1
      device.count = work.letters[work.count]
      return self:send(device, data.device)
    end
  end
  return self:wait()
end

function Scheduler:device(p, data)
  if p == nil then
    local pending = data.pending
    if pending == nil then return self:wait() end
    data.pending = nil
    return self:send(pending, pending.sender)
  end
  data.pending = p
  self.printed = self.printed + 1
  self.checksum = (self.checksum * 31 + p.count * self.current.id) % 1000003
  return self:hold()
end

local sch = Scheduler.new()
sch:add(task(1, 0, nil, false, function(p, d) return sch:idle(p, d) end,
             {count = size, seed = 74755}))
sch:add(task(2, 1000, packet(packet(nil, 1), 1), true, function(p, d) return sch:worker(p, d) end,
             {destination = 3, letter = 0}))
for id = 3, 4 do
  local packets = nil
  for _ = 1, 3 do packets = packet(packets, 2) end
  sch:add(task(id, id * 1000 - 1000, packets, true, function(p, d) return sch:handler(p, d) end,
               {works = nil, devices = nil, device = id + 2}))
end
for id = 5, 6 do
  sch:add(task(id, id * 1000 - 1000, nil, true, function(p, d) return sch:device(p, d) end,
               {pending = nil}))
end
sch:run()
print(sch.sent .. " " .. sch.holds .. " " .. sch.printed .. " " .. sch.checksum)
