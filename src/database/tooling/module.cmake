# Build-time tooling, not a script module: it reads forms, compiles generated sources and
# writes the database files of a bundle. No host command calls it.
set(ZARNO_MODULE_DEPS zarno_database_core zarno_forms zarno_compiler)
