# TLS of wss:// connections from libssl; SHA-1 accept values, Base64 and the wiping of
# credentials from libcrypto.
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
# Connections and TLS set-up come from the network library.
set(ZARNO_MODULE_DEPS zarno_net)
