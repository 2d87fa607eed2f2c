# The pool initialises the crypto library before its first worker starts and each worker
# releases its per-thread state when it ends.
set(ZARNO_MODULE_DEPS "")
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
