PROCEDURE Run
  PARAMETERS a, b AS NUMBER
  lparameters c
  PRIVATE p
  STATIC s AS INTEGER
  PUBLIC g
  IF a > 1
    ? 'one'
  ELSEIF a <= 2 .OR. b # 3
    ?
  ELSE
    HIDE Main
  ENDIF
  DO WHILE a < 10
    a = a + 1
    LOOP
  ENDDO
  DO CASE
  CASE a == 1
    EXIT
  CASE a != 2
    BREAK
  OTHERWISE
    CLOSE "x"
  ENDCASE
  FOR i = 1 TO 10 STEP 2
  NEXT I
  FOR EACH k, v IN items
  NEXT
  TRY
    x = 1
  CATCH e
    ? e
  FINALLY
    ? 'done'
  ENDTRY
  TRY
  CATCH
  ENDTRY
  ZCONNECT USING 'conf/vorn.conf'
  ZCONNECT USING conf / vorn.conf
  CREATE TABLE customers ON DATA db FROM json
  create table 'orders' on data app.db from load() schema only
  f(a = b)
ENDPROC
