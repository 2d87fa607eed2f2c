# Proofs, key derivation and the records are OpenSSL's.
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
