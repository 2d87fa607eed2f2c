FUNCTION Main()
  x = 1 + 2
ENDFUNC
