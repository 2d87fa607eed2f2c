-- Mandelbrot: the points of a grid over the plane tested for escape within 50 iterations; the
-- points that stay and the iterations spent are counted.
local n = tonumber(arg[1]) or 600
local inside, steps = 0, 0
for y = 0, n - 1 do
  local ci = 2.0 * y / n - 1.0
  for x = 0, n - 1 do
    local cr = 2.0 * x / n - 1.5
    local zr, zi, rr, ii = 0.0, 0.0, 0.0, 0.0
    local i = 0
    while i < 50 and rr + ii <= 4.0 do
      zi = 2.0 * zr * zi + ci
      zr = rr - ii + cr
      rr = zr * zr
      ii = zi * zi
      i = i + 1
    end
    steps = steps + i
    if rr + ii <= 4.0 then inside = inside + 1 end
  end
end
print(inside .. " " .. steps)
