/*
 * Defines the running package's shared state, which starts out empty.
 */
#include "own.h"

namespace quorvelan {

std::string OwnApp;
JsonValue OwnManifest;
JsonValue OwnRecord;
std::string OwnSealKey;

}  // namespace quorvelan
