MODULE app.core VERSION '1.2.3'
IMPORT OPTIONAL FUNCTION Foo AS Bar FROM lib.util VERSION '^1.0.0'
EXPORT PUBLIC Counter
PUBLIC gCount AS INTEGER, gName
CLASS Point AS Base
  PROPERTY X AS NUMBER = 1 + 2
  ASYNC METHOD Load()
    RETURN
  ENDMETHOD
ENDCLASS
ASYNC FUNCTION Main(a, b AS STRING) AS INTEGER
  LOCAL x AS NUMBER, y
  x = 1 + 2 * 3 = 7 .AND. .NOT. x
  ? -a.b, AWAIT task.Result()
  f(1)(2)
  form.Show()
  items[i].name = {|| 42}
  y = {|a, b| a + b}
  z = {'a': 1, 'b': 2}
  w = [1, [], {}]
  o = NEW Point(1, 2)
  SHOW MainForm
  DISPOSE 'Main'
  RETURN x
ENDFUNC
