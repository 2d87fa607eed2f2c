# The OstraDB client speaks its frames over sockets and OpenSSL; the statements reach DATABASE
# values through the provider layer's server table.
set(ZARNO_MODULE_DEPS zarno_database_core zarno_net)
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
