// The desktop alias: "Quorvelan.desktop" in the user's desktop folder, a desktop entry that runs
// the installed launcher. It is created once, replaced atomically when the installed release
// changes, left absent after the user removed it (until --repair-shortcuts), and a desktop item
// the launcher cannot prove it made is never touched. Failures here never stop the launcher.
//
// The alias bytes (what is hashed into the shortcut record's "bookmark_sha256"):
//   [Desktop Entry]
//   Type=Application
//   Name=Quorvelan
//   Exec=<installed launcher, quoted by the Desktop Entry rules>
//   X-Quorvelan-Record=<record id of the installed release>
// Mode 0700, so that desktops run it. The desktop folder is XDG_DESKTOP_DIR of the user-dirs file
// when it names an absolute folder, else home/Desktop; it is never created.
#pragma once

#include <optional>
#include <string>

#include "failure.h"

namespace quorvelan {

// True when the alias is in place and recorded, or left absent after the user removed it.
// Problems are written to standard error; false after one.
bool Shortcut(const std::string &apps, const std::string &managed, bool force);

// The SHA-256 of a private alias file's bytes.
std::optional<std::string> AliasHash(const std::string &path, Failure &failure);

// The desktop folder of the user whose home is given.
std::string DesktopFolder(const std::string &home);

// The alias bytes for an installed launcher and a record id; nothing when the path cannot be
// written into a desktop entry (a control character, or not UTF-8).
std::optional<std::string> AliasData(const std::string &launcher, const std::string &record_id);

}  // namespace quorvelan
