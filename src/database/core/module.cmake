# DATABASE values remember the task execution that made them; SQLite is built in; the bundle
# set-up reads a bundle's declared databases.
set(ZARNO_MODULE_DEPS zarno_modules_task_identity zarno_host)
set(ZARNO_MODULE_LIBS zarno_sqlite3)
