# Proofs, key derivation and the records are OpenSSL's.
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
# Connections come from the network library.
set(ZARNO_MODULE_DEPS zarno_net)
