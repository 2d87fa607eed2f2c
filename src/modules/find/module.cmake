# The find engine reports through the regular-expression module's error record, reads REGEX
# values through it, and reads FILE and path sources through the file module.
set(ZARNO_MODULE_DEPS zarno_modules_regex zarno_modules_file)
set(ZARNO_MODULE_LIBS PkgConfig::PCRE2)
