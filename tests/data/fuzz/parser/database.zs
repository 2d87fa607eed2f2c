PROCEDURE Db()
  ZCONNECT USING 'conf/vorn.conf'
  zconnect using "conf/vorn.conf"
  ZCONNECT USING conf/vorn.conf
  ZCONNECT USING conf / vorn . conf
  ZCONNECT USING ../data/db-1.conf
  CREATE TABLE customers ON DATA db FROM json
  Create Table customers On Data db From json Schema Only
  CREATE TABLE 'orders' ON DATA app.connections[1] FROM LoadJson('x.json')
  create = 1
  Create(table)
ENDPROC
