// Install transactions: the installed application is replaced by a verified release, or one is
// put in place, so that at every instant Applications/Quorvelan.app is the old release or the
// new one, and a transaction cut short is completed by a later run.
//
// Invariant: the transaction record (managed/transaction.json) is the commit point. Before it is
// saved, the installed application and the installation record are unchanged; only private
// copies in the managed folder may have appeared. Once it is saved, every later step can be
// repeated with the same result, so CompleteTransaction may run any number of times for one
// record, and the installed application changes only through one atomic rename.
//
//   operation  staged from       "from"                  "to"                  installation record after
//   install    OwnApp            null                    OwnRecord             current=to, previous=null
//   upgrade    OwnApp            the installed release   OwnRecord             current=to, previous=from
//   rollback   archive of "to"   OwnRecord (installed)   installed "previous"  current=to, previous=null,
//                                                                              rollback_consumed=true
#pragma once

#include <optional>
#include <string>

#include "failure.h"
#include "json.h"

namespace quorvelan {

[[nodiscard]] bool OwnedAppTree(const std::string &app, Failure &failure);

// managed/archives/<id>.app, or "" when the record's id is not 64 lowercase hexadecimal digits
// (an id is joined into a path, so nothing else may pass).
std::string ArchivePath(const std::string &managed, const JsonValue &record);

[[nodiscard]] bool StageCopy(const std::string &source, const std::string &destination, const JsonValue &record,
                             Failure &failure);

// from may be nullptr (install).
[[nodiscard]] bool StartTransaction(const std::string &apps, const std::string &managed, const std::string &source,
                                    const JsonValue &to, const JsonValue *from, const std::string &operation,
                                    Failure &failure);

[[nodiscard]] bool CompleteTransaction(const std::string &apps, const std::string &managed,
                                       const JsonValue &record, Failure &failure);

// True when no interrupted transaction remains; *operation is the completed one's operation, or
// empty when there was none.
[[nodiscard]] bool Recover(const std::string &apps, const std::string &managed, std::string *operation,
                           Failure &failure);

}  // namespace quorvelan
