// The IR text listing: module header, globals, classes, then every function
// with its slots, counters and blocks, one instruction per line followed by its
// source position. The text is for people; nothing parses it back.
#ifndef ZARNO_VM_IR_PRINT_H
#define ZARNO_VM_IR_PRINT_H

#include <stdio.h>

#include "vm/ir.h"

// Writes the listing of `module` to `stream` (standard output when null) and
// returns the result of the last write (negative after a failed write). A
// null module prints "<null-ir-module>\n" and nothing else.
int ov_ir_print(const ov_ir_module *module, FILE *stream);

// Writes `text` (null counts as empty) between double quotes: tab, line feed,
// carriage return, quote and backslash as \t \n \r \" \\, other bytes below
// 32 as \u00XX, everything else (bytes from 127 up included) unchanged.
// Returns the result of the last write.
int print_escaped(FILE *stream, const char *text);

#endif  // ZARNO_VM_IR_PRINT_H
