# Patterns are PCRE2's (8-bit, UTF mode); FILE subjects are read through the file module.
set(ZARNO_MODULE_DEPS zarno_modules_file)
set(ZARNO_MODULE_LIBS PkgConfig::PCRE2)
