# DATABASE values remember the task execution that made them; SQLite is built in.
set(ZARNO_MODULE_DEPS zarno_modules_task_identity)
set(ZARNO_MODULE_LIBS zarno_sqlite3)
