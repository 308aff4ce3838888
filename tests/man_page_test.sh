#!/bin/sh
# The manual page must render without a warning, and its DIAGNOSTICS must list
# exactly the messages the tool's source prints.
# Usage: man_page_test.sh MANPAGE SOURCE
set -eu
page=$1 source=$2

warnings=$(groff -man -ww -z "$page" 2>&1) || { echo "groff failed: $warnings"; exit 1; }
if [ -n "$warnings" ]; then
    printf 'groff warnings:\n%s\n' "$warnings"
    exit 1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Every literal the tool prints: printf, fprintf to its message stream, fputs,
# and perror prefixes (which the page lists as "PREFIX: reason"). A trailing
# line end is not part of the listed text.
# Adjacent literals are one string, and a number printed with %lld is listed
# as N.
perl -0777 -ne '
    while (/\b(?:printf|fputs|perror|fprintf\(\s*[\w.]+\s*,)\s*\(?\s*((?:"(?:[^"\\]|\\.)*"\s*)+)/g) {
        my $m = join "", $1 =~ /"((?:[^"\\]|\\.)*)"/g;
        $m =~ s/\\n$//;
        $m =~ s/%lld/N/g;
        print "$m\n";
    }' "$source" | sort -u > "$tmp/printed"

# Every entry tag under DIAGNOSTICS: the bold part of the line after .TP.
awk '
    /^\.SH / { in_diag = ($2 == "DIAGNOSTICS") }
    in_diag && tp && /^\.BI? / {
        line = $0
        sub(/^\.BI? +"/, "", line)
        if (line ~ /^[^"]*" +N +"[^"]*"$/) {
            # .BI "text " N " more text": a number inside the message
            sub(/" +N +"/, "N", line)
        }
        sub(/".*$/, "", line)
        gsub(/\\-/, "-", line)
        sub(/: $/, "", line)
        print line
    }
    { tp = ($0 == ".TP") }
' "$page" | sort -u > "$tmp/listed"

if ! diff -u "$tmp/printed" "$tmp/listed" > "$tmp/diff"; then
    echo "messages printed by the tool (-) and listed in DIAGNOSTICS (+) differ:"
    cat "$tmp/diff"
    exit 1
fi
echo "man page: renders cleanly, lists all $(wc -l < "$tmp/printed") messages"
