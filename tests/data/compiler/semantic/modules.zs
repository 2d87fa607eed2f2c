MODULE 'shop.orders-core' VERSION '2.4.1'
IMPORT FUNCTION Tax FROM shop.pricing VERSION '^1.2'
IMPORT OPTIONAL PROCEDURE Audit AS LogAudit FROM 'shop.audit-log'
IMPORT CLASS Price FROM shop.pricing VERSION '>=1.0.0, <3'
IMPORT PUBLIC Rate FROM shop.pricing
IMPORT NATIVE Hash FROM os.crypto
IMPORT BUILTIN Ping AS NetPing FROM net.core
EXPORT FUNCTION Total
EXPORT PROCEDURE Record AS RecordOrder
EXPORT CLASS Order
EXPORT PUBLIC LastTotal
PUBLIC LastTotal AS NUMBER

CLASS Order
  PROPERTY Amount AS Price
ENDCLASS

FUNCTION Total(price AS NUMBER) AS NUMBER
  LOCAL m AS Price
  m = NEW Price(price)
  LastTotal = price + Tax(price) * Rate
  RETURN LastTotal
ENDFUNC

PROCEDURE Record(id)
  LogAudit(id, Hash(id))
  ? NetPing()
ENDPROC

FUNCTION Trim(text)
  RETURN text
ENDFUNC

PROCEDURE Display(text)
  ? Trim(text)
ENDPROC
