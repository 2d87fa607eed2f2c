# POSTGRESOPEN makes DATABASE values; prompts and private files use OpenSSL.
set(ZARNO_MODULE_DEPS zarno_database_core)
set(ZARNO_MODULE_LIBS OpenSSL::SSL OpenSSL::Crypto)
