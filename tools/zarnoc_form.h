// The form commands of zarnoc (zarnoc_form.cpp) and the form step of its bundles.
#ifndef ZARNO_TOOLS_ZARNOC_FORM_H
#define ZARNO_TOOLS_ZARNOC_FORM_H

#include <string>
#include <vector>

// `zarnoc form ...`: argv[1] is "form". The exit status.
int zarnoc_form_command(int argc, char **argv);

// A source of the bundle: its module name and its path.
struct zarnoc_module_source {
    std::string module;
    std::string path;
};

// Compiles the form at `form_path` into `output`, binding it to the source among `sources`
// whose module is the form's slots module (ignoring ASCII case). On success *name and
// *slots_module receive the form's; false after printing the error.
bool zarnoc_form_compile_for_bundle(const char *form_path,
                                    const std::vector<zarnoc_module_source> &sources,
                                    const char *output, std::string *name,
                                    std::string *slots_module);

#endif  // ZARNO_TOOLS_ZARNOC_FORM_H
