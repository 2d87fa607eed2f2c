* Every expression form, one per line, as assignments and statements.
FUNCTION Exprs()
  a = 1 + 2 * 3 = 7 .AND. .NOT. x
  a = b - c - d
  a = x OR y and z .or. w
  a = p == q <> r # s != t
  a = 1 < 2 .AND. 3 <= 4 .AND. 5 > 6 .AND. 7 >= 8
  a = 10 / 2 % 3 * -+4
  a = NOT not .not. flag
  a = AWAIT AWAIT job
  a = 12 + 3.25 + 1.5m + 2M
  a = 'single' + "double" + 'esc\'aped\n'
  a = .T. .AND. .f. .OR. TRUE .AND. FALSE
  a = NULL + nil + .Null. + .NIL.
  a = NEW Widget()
  a = NEW Widget(1, 'two', [3]).Start()
  a = (((x)))
  a = [1, 'a', [2, [3]], {}]
  a = {'k': 1, 2: [], name: {'inner': {|| NIL}}}
  a = {|x| x * 2}
  a = {|a, b, c| a + b + c}
  a = form.Show().Hide().Close().Dispose().Await
  a = grid[1][2].cells[i + 1]
  a = f()(1)(2, 3)
  a = (g)(4)
  a = obj.run(5)
  ? -a.b, AWAIT task.Result(), NOT x[1]
ENDFUNC
