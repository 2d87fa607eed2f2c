MODULE x.y
CLASS A AS B
  PROPERTY p = q + 
  METHOD m(a, a) AS Nope
    FOR EACH k, K IN 5
      EXIT
    NEXT
    RETURN
ENDCLASS
CLASS B AS A
ENDCLASS
FUNCTION f(
  TRY
  DO WHILE .T.
    x = {|a, a| a(1)(2)}
  ENDDO
  RETURN 1 / 0
