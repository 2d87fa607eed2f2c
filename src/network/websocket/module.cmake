# TLS of wss:// connections from libssl; Base64 and the wiping of credentials from libcrypto.
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
# Connections, TLS set-up, the stream and the accept value come from the network library.
set(ZARNO_MODULE_DEPS zarno_net)
