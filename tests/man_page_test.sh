#!/bin/sh
# The manual page must render without a warning, and its DIAGNOSTICS must list
# exactly the messages the tool's source prints.
# Usage: man_page_test.sh MANPAGE SOURCE_DIR
set -eu
page=$1 sources=$2
. "$(dirname "$0")/lib.sh"

name="groff renders the page without a warning"
if ! warnings=$(groff -man -ww -z "$page" 2>&1); then
    fail "$name" "groff failed: $warnings"
elif [ -n "$warnings" ]; then
    fail "$name" "$(printf 'groff warnings:\n%s' "$warnings")"
else
    pass "$name"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every literal the tool prints: printf, fprintf to its message stream, fputs,
# and perror prefixes (which the page lists as "PREFIX: reason"). A trailing
# line end is not part of the listed text.
# Adjacent literals are one string, a number printed with %lld is listed as
# N, and any other text put in with %s is a word in italics, shown here as *.
perl -0777 -ne '
    while (/\b(?:printf|fputs|perror|fprintf\(\s*[\w.]+\s*,)\s*\(?\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
        my $m = join "", $1 =~ /"((?:[^"\\]|\\.)*)"/g;
        $m =~ s/\\n$//;
        $m =~ s/%lld/N/g;
        $m =~ s/%s/*/g;
        print "$m\n";
    }' "$sources"/*.cpp | sort -u > "$tmp/printed"

# Every entry tag under DIAGNOSTICS: the line after .TP (or .TQ, a further
# tag of the same entry), its bold words as they stand and its italic ones
# (.BI alternates them) as *, except N, a number, and a closing "reason",
# the system's text after a perror prefix.
awk '
    /^\.SH / { in_diag = ($2 == "DIAGNOSTICS") }
    in_diag && tp && /^\.BI? / {
        italics = /^\.BI /
        line = $0
        sub(/^\.BI? +/, "", line)
        out = ""
        reason = 0
        for (i = 0; length(line) > 0; i++) {
            if (substr(line, 1, 1) == "\"") {
                line = substr(line, 2)
                end = index(line, "\"")
                word = substr(line, 1, end - 1)
                line = substr(line, end + 1)
            } else {
                end = index(line, " ")
                if (end == 0) end = length(line) + 1
                word = substr(line, 1, end - 1)
                line = substr(line, end)
            }
            sub(/^ +/, "", line)
            if (!italics || i % 2 == 0) out = out word
            else if (word == "N") out = out "N"
            else if (word == "reason" && length(line) == 0) reason = 1
            else out = out "*"
        }
        gsub(/\\-/, "-", out)
        if (reason) sub(/: $/, "", out)
        print out
    }
    { tp = ($0 == ".TP" || $0 == ".TQ") }
' "$page" | sort -u > "$tmp/listed"

name="DIAGNOSTICS lists exactly the messages the source prints"
if diff -u "$tmp/printed" "$tmp/listed" > "$tmp/diff"; then
    pass "$name" "all $(wc -l < "$tmp/printed") of them"
else
    fail "$name" "$(printf 'printed by the tool (-) and listed (+) differ:\n%s' "$(cat "$tmp/diff")")"
fi
summary
