CLASS Shape
  PROPERTY Name AS STRING = 'shape'
  METHOD Area() AS NUMBER
    RETURN 0.0
  ENDMETHOD
  METHOD Describe()
    RETURN THIS.Name + ': ' + STR(THIS.Area())
  ENDMETHOD
ENDCLASS

CLASS Circle AS Shape
  PROPERTY Radius AS NUMBER = 1.0
  METHOD Area() AS NUMBER
    RETURN 3.14159 * THIS.Radius * THIS.Radius
  ENDMETHOD
  ASYNC METHOD Load(path AS STRING)
    LOCAL data
    data = JSONDECODE(path)
    THIS.Radius = data['radius']
  ENDMETHOD
ENDCLASS

CLASS Ring AS Circle
  PROPERTY Inner = {|r| r / 2}
ENDCLASS

PROCEDURE Main()
  LOCAL c AS Circle, r
  c = NEW Circle()
  r = NEW Ring()
  ? c.Describe(), r.Area()
ENDPROC
