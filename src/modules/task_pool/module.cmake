# The pool knows no library above it: one that needs work done around its threads registers
# thread hooks (the crypto module does, for OpenSSL's per-thread state).
set(ZARNO_MODULE_DEPS "")
set(ZARNO_MODULE_LIBS "")
