-- Bouncing balls: balls as table records move in a box, turning back at its walls; the
-- bounces are counted and the final positions folded into a checksum.
local size = tonumber(arg[1]) or 40000
local balls = {}
local seed = 12345
for i = 1, 100 do
  seed = seed * 16807 % 2147483647
  balls[i] = {x = seed % 500, y = seed % 300, vx = seed % 11 - 5, vy = seed % 7 - 3}
end
local bounces = 0
for _ = 1, size do
  for _, ball in ipairs(balls) do
    ball.x = ball.x + ball.vx
    ball.y = ball.y + ball.vy
    if ball.x < 0 or ball.x > 500 then
      ball.vx = -ball.vx
      bounces = bounces + 1
    end
    if ball.y < 0 or ball.y > 300 then
      ball.vy = -ball.vy
      bounces = bounces + 1
    end
  end
end
local checksum = 0
for _, ball in ipairs(balls) do
  checksum = (checksum * 31 + (ball.x + 1000) * 3 + ball.y + 1000) % 1000003
end
print(bounces .. " " .. checksum)
