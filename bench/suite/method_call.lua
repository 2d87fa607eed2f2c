-- Method calls on objects of two alternating classes.
local Adder = {}
Adder.__index = Adder
function Adder.new() return setmetatable({amount = 1}, Adder) end
function Adder:apply(x) return x + self.amount end

local Doubler = {}
Doubler.__index = Doubler
function Doubler.new() return setmetatable({limit = 1000000}, Doubler) end
function Doubler:apply(x) return (x * 2) % self.limit end

local n = tonumber(arg[1]) or 1000000
local objects = {Adder.new(), Doubler.new()}
local total = 0
for i = 1, n do
  total = objects[i % 2 + 1]:apply(total)
end
print(total)
