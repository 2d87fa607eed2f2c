#!/usr/bin/env bash
# check-symbols.sh <nm> <allowlist> <static library>...
#
# Every library of the tree ends up in one binary with twenty-odd modules and whatever a host
# links beside them, so a name with external linkage must carry its library's prefix or it will
# clash one day: ov_ / OV_ for the core libraries, zarno_ / ZARNO_ for the modules, zarnovm_ /
# ZARNOVM_ for the command line, sqlite3 for names SQLite's interface fixes. <allowlist> holds the
# rest, each with its reason: the short internal prefix a module uses for the helpers its files
# share ("zur_* zarno_network_url": allowed in that library only, and to no other), and the few
# names that must be spelt without a prefix.
#
# The check reads the mangled names, so that C++ is judged exactly: a C function or variable and
# a function of the global namespace (_Z<length><name>...) by its own name, a name inside a
# namespace or class (_ZN...) by its outermost namespace or class. The standard library's
# namespaces and the compiler's and sanitizers' own symbols (names starting with "__", "DW.ref.",
# vtables, typeinfo, guards and thunks) are not ours and are skipped.
#
# Prints each offender with its library and object file and exits 1 if there is one.
set -euo pipefail

if [ $# -lt 3 ]; then
  echo "usage: $0 <nm> <allowlist> <static library>..." >&2
  exit 2
fi
nm_tool=$1
allowlist=$2
shift 2

for library in "$allowlist" "$@"; do
  if [ ! -f "$library" ]; then
    echo "check-symbols: $library does not exist" >&2
    exit 2
  fi
done

# One nm over every library (it starts slowly). POSIX format: "<archive>[<object>]:" before the
# symbols of each member, then "<name> <type> [<value> <size>]".
offenders=$("$nm_tool" --defined-only --extern-only --format=posix "$@" |
  awk '
    # The allowlist (the first file): "<name>" or "<prefix>* <library>" a line, "#" a comment.
    FILENAME != "-" {
      sub(/#.*/, "")
      if (NF == 0) next
      if ($1 !~ /\*$/) { allow[$1] = 1; next }
      prefix = substr($1, 1, length($1) - 1)
      if (NF != 2 || prefix in prefix_library) {
        print "check-symbols: a short prefix needs exactly one library: " $0 > "/dev/stderr"
        exit 2
      }
      prefix_library[prefix] = "lib" $2 ".a"
      next
    }
    # The name a symbol is judged by, or "" for one that is not ours to judge.
    function judged(symbol,    rest, length_, name) {
      if (symbol ~ /^__/ || symbol ~ /^DW\.ref\./) return ""
      if (symbol !~ /^_Z/) return symbol
      # vtables, VTTs, typeinfo and its names, thunks, TLS wrappers (_ZT*); guard variables and
      # reference temporaries (_ZGV, _ZGR): each stands beside the entity it belongs to, which is
      # judged itself.
      if (symbol ~ /^_ZT/ || symbol ~ /^_ZG[VR]/) return ""
      rest = substr(symbol, 3)
      # A local entity (a static of an inline function) is judged by the function around it.
      while (rest ~ /^Z/) rest = substr(rest, 2)
      if (rest ~ /^N/) {
        rest = substr(rest, 2)
        sub(/^[rVK]*[RO]?/, "", rest)
      }
      sub(/^L/, "", rest)
      # std:: and its abbreviations (St, Sa, Sb, Ss, Si, So, Sd), and the global operators new
      # and delete, which only the standard library defines (placement forms, emitted out of
      # line when nothing is inlined).
      if (rest ~ /^S[tabsiod]/ || rest ~ /^(nw|na|dl|da)/) return ""
      if (rest ~ /^[0-9]/) {
        match(rest, /^[0-9]+/)
        length_ = substr(rest, 1, RLENGTH) + 0
        name = substr(rest, RLENGTH + 1, length_)
        if (name ~ /^__/ || name == "std") return ""
        return name
      }
      # An operator or anything else this reader does not take apart: judged whole, so that it
      # is looked at rather than passed.
      return symbol
    }
    /\[.*\]:$/ {
      library = $0; sub(/\[.*$/, "", library); sub(/^.*\//, "", library)
      object = $0; sub(/^.*\[/, "", object); sub(/\]:$/, "", object)
      next
    }
    NF >= 2 {
      name = judged($1)
      if (name == "" || name in allow) next
      if (name ~ /^(ov_|OV_|zarno_|ZARNO_|zarnovm_|ZARNOVM_|sqlite3)/) next
      for (prefix in prefix_library)
        if (index(name, prefix) == 1 && prefix_library[prefix] == library) next
      # An inline function is defined in every object that uses it: reported once.
      if ((library, $1) in seen) next
      seen[library, $1] = 1
      print library ": " name "\t" $1 "\t(" object ")"
    }' "$allowlist" -)

if [ -z "$offenders" ]; then
  exit 0
fi
# The whole symbol demangled beside the name it is judged by.
paste <(cut -f1 <<< "$offenders") <(cut -f2 <<< "$offenders" | c++filt) \
      <(cut -f3 <<< "$offenders") | tr '\t' ' '
echo "check-symbols: the names above have external linkage without their library's prefix:" \
     "give them the prefix, or internal linkage (an unnamed namespace or static) if only" \
     "their own file uses them" >&2
exit 1
