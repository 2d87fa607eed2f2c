// DATABASE methods and members as the tests read them: results as compact JSON text, failures
// as "error: " and the message.
#pragma once

#include <string>
#include <vector>

#include "database/core/database.h"
#include "runtime/value.h"

std::string zt_json(const ov_value &value);
ov_value zt_decoded(const std::string &json);
// An ARRAY that takes over the values.
ov_value zt_array(std::vector<ov_value> items);
// Calls the method; the arguments are released.
std::string zt_call(ov_execution_context *context, ov_value *db, const char *name,
                    std::vector<ov_value> args, zarno_database_error *error);
std::string zt_member(ov_value *db, const char *name, zarno_database_error *error);
