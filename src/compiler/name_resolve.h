// Name resolution of calls and identifiers, shared by analysis and lowering.
//
// What a name denotes must be decided once: analysis checks the routine or
// variable that the compiled code will actually use, so both stages ask this
// file, in the order the compiled code looks names up.
//
//   named call:  module routine, import, slot, global, [class member], built-in
//   identifier:  slot, global, [class member]
//
// A slot is storage of the function being compiled (parameters, LOCAL,
// PRIVATE, STATIC, a PUBLIC declared in the routine, the CATCH variable, THIS,
// and inside a code block its parameters and captured names). A class member
// (a property or method reached without THIS) has no storage of its own in a
// routine: only analysis supplies that lookup, so that it can refuse the name
// where the compiled code would fail or quietly pick a built-in of that name.
//
// Each lookup is supplied by the caller over its own records (scopes of the
// semantic model, or IR slots and globals); a null lookup finds nothing.
#ifndef ZARNO_COMPILER_NAME_RESOLVE_H
#define ZARNO_COMPILER_NAME_RESOLVE_H

#include <stdint.h>

#include "compiler/semantic.h"

enum ov_name_target : uint32_t {
    OV_NAME_UNRESOLVED = 0,
    OV_NAME_ROUTINE = 1,  // a FUNCTION or PROCEDURE of this module
    OV_NAME_IMPORT = 2,   // an import of kind FUNCTION, PROCEDURE, NATIVE or BUILTIN
    OV_NAME_SLOT = 3,     // storage of the function being compiled
    OV_NAME_GLOBAL = 4,   // a module PUBLIC, or an imported GLOBAL
    OV_NAME_MEMBER = 5,   // a property or method of the enclosing class
    OV_NAME_BUILTIN = 6,  // a row of the built-in definition table
};

// What a lookup found: an index and/or a pointer of the caller's choosing.
struct ov_name_hit {
    int64_t index;
    const void *entity;
};

// Returns true and fills *hit when `name` (never null) is found.
typedef bool (*ov_name_lookup)(void *user, const char *name, ov_name_hit *hit);

struct ov_name_environment {
    void *user;                      // passed to every lookup
    ov_name_lookup find_routine;     // module FUNCTIONs and PROCEDUREs (not methods)
    ov_name_lookup find_slot;        // storage of the function being compiled
    ov_name_lookup find_global;      // module PUBLICs and imported GLOBALs
    ov_name_lookup find_member;      // analysis only; null in lowering
    const ov_semantic_model *model;  // imports; borrowed, may be null
};

struct ov_name_resolution {
    ov_name_target target;
    // The lookup's hit; for OV_NAME_IMPORT the import's index in the model
    // (entity null); for OV_NAME_BUILTIN the built-in id (entity null).
    ov_name_hit hit;
};

// Resolves the callee of a named call. A null environment or name resolves to
// nothing.
ov_name_resolution ov_name_resolve_call(const ov_name_environment *environment, const char *name);

// Resolves an identifier read or assigned as a value (also a FOR variable).
ov_name_resolution ov_name_resolve_value(const ov_name_environment *environment, const char *name);

#endif  // ZARNO_COMPILER_NAME_RESOLVE_H
