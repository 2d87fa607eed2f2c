# Every primitive is OpenSSL's; the key vault keeps its files through the first-run module's
# private files.
set(ZARNO_MODULE_DEPS zarno_modules_first_run)
set(ZARNO_MODULE_LIBS OpenSSL::Crypto)
