# Image and graph controls hand their values to the graph and image modules.
set(ZARNO_MODULE_DEPS zarno_modules_graph zarno_modules_image)
