// The last step of the form compiler: a loaded form whose slots are bound becomes a compiled
// form resource (the format is in form_resource_format.h), stored atomically as a .zres file or
// opened in memory; and the two printers that describe an opened resource for people.
#pragma once

#include <cstdint>
#include <cstdio>

#include "forms/form.h"
#include "forms/form_error.h"
#include "forms/form_limits.h"
#include "forms/form_resource.h"

// Encodes the form into a new heap image (OUT *out_image, freed by the caller with free) of
// *out_size bytes. The form's slots must be bound. The image is not opened again here: callers
// that store or hand it on decide under which limits it must open. The error record is not
// cleared.
[[nodiscard]] bool zarno_forms_build_image(const ov_form *form, uint8_t **out_image,
                                           uint64_t *out_size, ov_form_error *error);

// Replaces the file at `path` with `size` bytes: written to a new exclusive temporary sibling,
// flushed, given the target's permission bits when the target exists (else those of any new
// file), and renamed over the target. On failure the target is untouched, the temporary is
// removed and status 2 with "OVF7002" is recorded. The folder must exist. A symbolic link at
// `path` is followed: the file it names is replaced and the link stays (a dangling link fails).
// The error record is not cleared.
[[nodiscard]] bool zarno_forms_replace_file(const char *path, const uint8_t *bytes, uint64_t size,
                                            ov_form_error *error);

// Builds the image, opens it with the reader under the default limits (as bundles, the web GUI
// host and the dispatcher will), and replaces the file at `path` with it through an exclusive
// temporary sibling. A missing output directory is created; an existing target keeps its
// permission bits, a new one gets those of any new file. On failure the target is untouched
// and no temporary is left. Clears the error record first.
[[nodiscard]] bool ov_form_write_resource(const ov_form *form, const char *path,
                                          ov_form_error *error);

// Form description and slots source to a .zres file: load, bind, write; the form is freed on
// every path. `limits` NULL means the defaults. Clears the error record first.
[[nodiscard]] bool ov_form_compile_files(const char *form_path, const char *slots_path,
                                         const char *output_path, const OVFormLimits *limits,
                                         ov_form_error *error);

// The same chain from memory, ending in a resource opened under `limits` (the image itself is
// freed: the handle keeps its own copy); NULL with the failing stage's error. Clears the error
// record first.
[[nodiscard]] ov_form_resource *ov_form_compile_memory(
    const char *origin, const char *form_text, uint64_t form_length, const char *slots_origin,
    const char *slots_text, uint64_t slots_length, const OVFormLimits *limits,
    ov_form_error *error);

// A short summary and the full disassembly of an opened resource; standard output when the
// stream is NULL. Strings are printed as they are, without escaping.
void ov_form_resource_info(const ov_form_resource *resource, FILE *stream);
void ov_form_resource_disassemble(const ov_form_resource *resource, FILE *stream);
