PUBLIC Counter AS INTEGER

FUNCTION Main()
  LOCAL total AS INTEGER, i AS INTEGER, item
  PRIVATE note
  STATIC calls AS INTEGER
  PUBLIC Shared
  total = 0
  FOR i = 1 TO 10 STEP 2
    total = total + i
  NEXT
  FOR EACH item IN [1, 2, 3]
    total = total + item
  NEXT
  Shared = {|a, b| {|c| a + b + c}}
  TRY
    Count(total)
  CATCH err
    ? err
  FINALLY
    calls = calls + 1
  ENDTRY
  RETURN AWAIT Later(total)
ENDFUNC

PROCEDURE Count
  PARAMETERS amount AS INTEGER
  Counter = Counter + amount
ENDPROC

ASYNC FUNCTION Later(value) AS INTEGER
  RETURN value
ENDFUNC

ASYNC PROCEDURE Notify
  LPARAMETERS who, what
  ? who, what
ENDPROC
