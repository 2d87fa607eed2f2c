#!/usr/bin/env bash
# check-includes.sh <layers> <src>
#
# Libraries stand in layers and link only the libraries below them (cmake/zarno.cmake), but the
# compiler sees the whole of src/, so nothing but this check stops a library from including a
# header of a library above it or beside it: the call it makes then links only because the
# executable happens to carry both, and the picture of the layers is wrong. <layers> is written
# by the build, one library a line: "<target> <folder under src> <TRUE|FALSE: subfolders too>
# <the libraries it links, comma-separated>". A file belongs to the library whose folder holds
# it (the nearest one); it may include its own library's headers and those of every library its
# library links, directly or through others. Both spellings of an include are read: a quoted
# name is looked up beside the including file first and then under src/, an angle-bracket name
# under src/ only, as the compiler searches them; "." and ".." are resolved, so that
# "../web/web_host.h" is judged as the header it names. Included names that are no file under
# src/ (the system's, and the tables generated in the build tree, such as the joined built-in
# table "generated/builtin_rows.def" that the virtual machine's library includes) are not judged.
#
# A library's private headers stay in it, even for the libraries above that link it: another
# library gets an accessor, not the structure behind it. Private are
#   - a header whose name ends in "_internal.h" or "_inline.h", and a fragment "*.inc";
#   - a header with a line "// Only for: <library>[, <library>...]", which its own library and
#     the libraries it names may include, and no other (the runtime's
#     runtime/vm_inside.h, through which the virtual machine inlines the runtime's bookkeeping).
#
# Prints each offending include with the two libraries and exits 1 if there is one.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 <layers> <src>" >&2
  exit 2
fi
layers=$1
src=${2%/}
for path in "$layers" "$src"; do
  if [ ! -e "$path" ]; then
    echo "check-includes: $path does not exist" >&2
    exit 2
  fi
done

# Every include of every source and header, as "<file>\t<quote or bracket>\t<included name>".
includes=$(cd "$src" && grep -rHE --include='*.cpp' --include='*.c' --include='*.h' \
             --include='*.def' --include='*.inc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' . |
           sed -E 's|^\./||
                   s|^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*$|\1\tquote\t\2|
                   s|^([^:]*):[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]*)>.*$|\1\tbracket\t\2|')

# The headers that name the libraries that may include them, as
# "gate<TAB><file under src><TAB><libraries, comma-separated>".
gates=$( (cd "$src" && grep -rHE -m 1 --include='*.h' '^// Only for: ' . || true) |
        sed -E 's|^\./||
                s|^([^:]*):// Only for: (.*)$|gate\t\1\t\2|
                s|[[:space:]]*,[[:space:]]*|,|g
                s|[[:space:]]+$||')

offenders=$(awk -v src="$src" -F '\t' '
  FILENAME == ARGV[1] {
    split($0, field, " ")
    library = field[1]
    folder[library] = field[2]
    recurse[library] = field[3] == "TRUE"
    deps[library] = field[4]
    libraries[++count] = library
    next
  }
  $1 == "gate" {
    only_for[$2] = "," $3 ","
    next
  }
  # The library whose folder holds `path`: the deepest folder that owns it.
  function owner(path,    dir, best, best_length, i, library, f) {
    dir = path
    sub(/\/[^\/]*$/, "", dir)
    best = ""
    best_length = -1
    for (i = 1; i <= count; ++i) {
      library = libraries[i]
      f = folder[library]
      if (dir == f || (recurse[library] && index(dir "/", f "/") == 1)) {
        if (length(f) > best_length) {
          best = library
          best_length = length(f)
        }
      }
    }
    return best
  }
  # Whether `library` links `other`, directly or through the libraries it links.
  function below(library, other,    list, n, i) {
    if (library == other) return 1
    if ((library, other) in known) return known[library, other]
    known[library, other] = 0
    n = split(deps[library], list, ",")
    for (i = 1; i <= n; ++i)
      if (list[i] != "" && below(list[i], other)) {
        known[library, other] = 1
        break
      }
    return known[library, other]
  }
  # `path` with "." and ".." resolved and repeated slashes dropped; "" when ".." climbs out of
  # src/, where no library of the tree lives.
  function normal(path,    part, n, i, kept, depth, out) {
    n = split(path, part, "/")
    depth = 0
    for (i = 1; i <= n; ++i) {
      if (part[i] == "" || part[i] == ".") continue
      if (part[i] == "..") {
        if (depth == 0) return ""
        --depth
        continue
      }
      kept[++depth] = part[i]
    }
    out = ""
    for (i = 1; i <= depth; ++i) out = out (i > 1 ? "/" : "") kept[i]
    return out
  }
  function exists(path,    line, status) {
    if (path in seen_file) return seen_file[path]
    status = (getline line < path) >= 0
    close(path)
    seen_file[path] = status
    return status
  }
  {
    file = $1
    spelling = $2
    name = $3
    from = owner(file)
    if (from == "") next
    dir = file
    sub(/\/[^\/]*$/, "", dir)
    beside = normal(dir "/" name)
    under = normal(name)
    if (spelling == "quote" && beside != "" && exists(src "/" beside)) target = beside
    else if (under != "" && exists(src "/" under)) target = under
    else next
    to = owner(target)
    if (to == "" || to == from) next
    shown = spelling == "quote" ? "\"" name "\"" : "<" name ">"
    base = target
    sub(/^.*\//, "", base)
    if (base ~ /_internal\.h$|_inline\.h$|\.inc$/) {
      print file ": includes " shown ", a private header of " to
      next
    }
    if ((target in only_for) && index(only_for[target], "," from ",") == 0) {
      list = substr(only_for[target], 2, length(only_for[target]) - 2)
      gsub(/,/, ", ", list)
      print file ": includes " shown " of " to ", which is only for " list
      next
    }
    if (below(from, to)) next
    print file ": includes " shown " of " to ", which " from " does not link"
  }' "$layers" - <<< "$gates
$includes")

if [ -z "$offenders" ]; then
  exit 0
fi
echo "$offenders"
echo "check-includes: a library includes only its own headers and those of the libraries it" \
     "links, and none of their private headers; move the header down to the layer that owns" \
     "it, or the code up, or give the other library an accessor" >&2
exit 1
