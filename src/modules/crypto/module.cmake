# Every primitive is OpenSSL's; the key vault keeps its files in the platform's private files.
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
