# Shares the math module's error record and status names.
set(ZARNO_MODULE_DEPS zarno_modules_math)
