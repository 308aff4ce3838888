#!/bin/sh
# copytrunc-rotate's two manual pages must render without a warning, and say
# what the program does: DIAGNOSTICS lists every message its sources can print
# and nothing they cannot, OPTIONS every option main.cpp takes, and the
# configuration page every directive config.cpp accepts or refuses. Two rows
# then put a message the sources gained and an entry they never print to the
# same checks, which must catch both.
# Usage: rotate_man_page_test.sh COPYTRUNC_ROTATE.8 COPYTRUNC_ROTATE.CONF.5 SOURCE_DIR
set -eu
if [ $# -ne 3 ]; then
    echo "usage: $0 COPYTRUNC_ROTATE.8 COPYTRUNC_ROTATE.CONF.5 SOURCE_DIR" >&2
    exit 2
fi
page=$1 conf_page=$2 sources=$3
. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

for p in "$page" "$conf_page"; do
    name="groff renders ${p##*/} without a warning"
    if ! warnings=$(groff -man -ww -z "$p" 2>&1); then
        fail "$name" "groff failed: $warnings"
    elif [ -n "$warnings" ]; then
        fail "$name" "$(printf 'groff warnings:\n%s' "$warnings")"
    else
        pass "$name"
    fi
done

# The program builds its lines from pieces (a step's text, a reason, a path),
# so no message is one literal: what is compared is the pieces. Every string
# literal of the sources with a word and a blank in it (adjacent literals
# joined, C escapes undone, a literal of several lines taken a line at a
# time) must stand in some entry tag under DIAGNOSTICS, and every stretch of
# an entry tag between its italic words (what the program puts in: a path, a
# number, a reason) must be made of the sources' literals end to end. A
# literal without a blank (a word such as "forced" or ".gz") may be one of
# those pieces, where it stands as a word of its own, but is not required:
# most such words are values of what the page shows in italics.
cat >"$tmp/check.pl" <<'PERL'
use strict;
use warnings;

# Not messages: the formats of printf-like calls (sizes, times, the
# progress line, the prefix of every line) and of static_assert, and text
# the program writes into its state file or compares against, never prints.
my %not_printed = map { $_ => 1 } (
    'copytrunc-rotate state 1',    # the state file's header line
    'copytrunc-rotate state ',     # how any version of that header starts
    'O_TRUNC succeeded',           # copytrunc's success line, left out of its messages
    '-- copytrunc ...',            # copytrunc's advice, found to be made this program's
);
my $format_call = qr{(?:\b(?:printf|puts)\s*\(|\b(?:fprintf|snprintf|sd_notifyf|sscanf|static_assert)\s*\([^;"]*,)\s*$};

sub decode {
    my ($s) = @_;
    my %esc = (n => "\n", t => "\t", r => "\r", '"' => '"', "'" => "'", '\\' => '\\');
    $s =~ s/\\(0[0-7]{0,3}|[ntr"'\\])/exists $esc{$1} ? $esc{$1} : chr(oct($1))/ge;
    return $s;
}

# The literals of every source file in the directory: [text, is_format].
sub literals {
    my ($dir) = @_;
    my @found;
    for my $file (sort glob("$dir/*.cpp $dir/*.h")) {
        open my $fh, '<', $file or die "$file: $!";
        my $src = do { local $/; <$fh> };
        my ($group, $start, $end);
        my $flush = sub {
            return unless defined $group;
            my $from = $start > 300 ? $start - 300 : 0;
            (my $before = substr($src, $from, $start - $from)) =~ s{//[^\n]*}{}g;
            my $is_format = $before =~ $format_call ? 1 : 0;
            my @lines = split /\n/, decode($group);
            if (@lines > 1 || $group =~ /\\n/) {
                s/^\s+|\s+$//g for @lines;
            }
            push @found, [$_, $is_format] for grep { length } @lines;
            undef $group;
        };
        while ($src =~ m{(//[^\n]*|/\*.*?\*/)|('(?:[^'\\\n]|\\.)*')|"((?:[^"\\\n]|\\.)*)"}gs) {
            next if defined $1 || defined $2;
            my ($text, $s, $e) = ($3, $-[0], $+[0]);
            my $gap = defined $group ? substr($src, $end, $s - $end) : 'x';
            $gap =~ s{//[^\n]*|/\*.*?\*/}{}gs;
            if (defined $group && $gap =~ /^\s*$/) {
                $group .= $text;
            } else {
                $flush->();
                ($group, $start) = ($text, $s);
            }
            $end = $e;
        }
        $flush->();
    }
    return @found;
}

# What a troff argument shows.
sub unescape {
    my ($s) = @_;
    $s =~ s/\\\(dq/"/g;
    $s =~ s/\\\(aq/'/g;
    $s =~ s/\\[-]/-/g;
    $s =~ s/\\e/\\/g;
    $s =~ s/\\[&%|^]//g;
    return $s;
}

sub arguments {
    my ($line) = @_;
    my @args;
    while ($line =~ /\S/) {
        $line =~ s/^\s+//;
        if ($line =~ s/^"((?:[^"]|"")*)"?//) {
            (my $a = $1) =~ s/""/"/g;
            push @args, $a;
        } else {
            $line =~ s/^(\S+)//;
            push @args, $1;
        }
    }
    return map { unescape($_) } @args;
}

# The entry tags of a section (with its subsections): the line after each
# .TP or .TQ, italic words as \x01.
sub tags {
    my ($page, $section) = @_;
    open my $fh, '<', $page or die "$page: $!";
    my ($in, $after_tp, @tags) = (0, 0);
    while (my $line = <$fh>) {
        chomp $line;
        if ($line =~ /^\.SH\s+"?([^"]*)"?/) {
            $in = $1 eq $section;
        } elsif ($in && $after_tp) {
            if ($line =~ /^\.(B|BI|IB|BR|RB|I)(?:\s+(.*))?$/) {
                my ($macro, @args) = ($1, arguments($2 // ''));
                my $text = '';
                if ($macro eq 'B') {
                    $text = join ' ', @args;
                } elsif ($macro eq 'I') {
                    $text = "\x01";
                } else {
                    my $odd_italic = $macro eq 'BI';
                    my $even_italic = $macro eq 'IB';
                    for my $i (0 .. $#args) {
                        my $italic = $i % 2 ? $odd_italic : $even_italic;
                        $text .= $italic ? "\x01" : $args[$i];
                    }
                }
                push @tags, $text;
            } else {
                push @tags, "\x02$line";    # a tag this check cannot read
            }
        }
        $after_tp = $line eq '.TP' || $line eq '.TQ';
    }
    return @tags;
}

sub shown { (my $t = $_[0]) =~ s/\x01/<...>/g; return $t }

# Whether a piece of a tag is made of the literals end to end.
sub made_of {
    my ($piece, $vocabulary) = @_;
    my @reach = (1);
    for my $at (0 .. length($piece) - 1) {
        next unless $reach[$at];
        for my $word (@$vocabulary) {
            next unless substr($piece, $at, length $word) eq $word;
            my $to = $at + length $word;
            if ($word =~ /^\w+$/) {
                next if $at > 0 && substr($piece, $at - 1, 1) =~ /\w/;
                next if $to < length($piece) && substr($piece, $to, 1) =~ /\w/;
            }
            $reach[$to] = 1;
        }
    }
    return $reach[length $piece];
}

my ($mode, $page, $dir) = @ARGV;
my @literals = grep { !$not_printed{ $_->[0] } } literals($dir);
my %vocabulary = map { $_->[0] => 1 } grep { !$_->[1] } @literals;
my @vocabulary = sort { length $b <=> length $a } keys %vocabulary;
my %required = map { $_->[0] => 1 } grep { !$_->[1] && $_->[0] =~ /\w/ && $_->[0] =~ / / } @literals;

if ($mode eq 'missing' || $mode eq 'unknown' || $mode eq 'count') {
    my @tags = tags($page, 'DIAGNOSTICS');
    if ($mode eq 'count') {
        printf "%d literals in %d entry tags\n", scalar(keys %required), scalar(@tags);
    } elsif ($mode eq 'missing') {
        for my $literal (sort keys %required) {
            print "$literal\n" unless grep { index($_, $literal) >= 0 } @tags;
        }
    } else {
        for my $tag (@tags) {
            if ($tag =~ s/^\x02//) {
                print "not .B or .BI: $tag\n";
                next;
            }
            my @bad = grep { length && !made_of($_, \@vocabulary) } split /\x01/, $tag;
            print shown($tag), "  (", join(' | ', map { "'$_'" } @bad), ")\n" if @bad;
        }
    }
} elsif ($mode eq 'options' || $mode eq 'directives') {
    my ($section, $file, $pattern) = $mode eq 'options'
        ? ('OPTIONS', 'main.cpp', qr/\barg == "(-[^"]*)"/)
        : ('DIRECTIVES', 'config.cpp', qr/\b(?:Directive|Refused)\{\s*"(\w+)"/);
    open my $fh, '<', "$dir/$file" or die "$dir/$file: $!";
    my $src = do { local $/; <$fh> };
    my %source = map { $_ => 1 } $src =~ /$pattern/g;
    delete $source{'--'};
    my %listed;
    for my $tag (tags($page, $section)) {
        $tag =~ s/^\x02\.\w+\s*//;
        my @words = split /[\s,\x01]+/, $tag;
        if ($mode eq 'options') {
            $listed{$_} = 1 for grep { /^-/ } @words;
        } elsif (@words && length $words[0]) {
            $listed{ $words[0] } = 1;
        }
    }
    print "-$_\n" for grep { !$listed{$_} } sort keys %source;
    print "+$_\n" for grep { !$source{$_} } sort keys %listed;
}
PERL
check() { # MODE PAGE SOURCES
    perl "$tmp/check.pl" "$@"
}

# A row passes when its check prints nothing, and shows what it printed
# otherwise.
row() { # NAME HEADING MODE PAGE [DETAIL]
    out=$(check "$3" "$4" "$sources")
    if [ -z "$out" ]; then
        pass "$1" "${5:-}"
    else
        fail "$1" "$(printf '%s:\n%s' "$2" "$out")"
    fi
}
row "DIAGNOSTICS lists every message the sources print" \
    "in the sources, in no entry of DIAGNOSTICS" missing "$page" "$(check count "$page" "$sources")"
row "DIAGNOSTICS lists nothing the sources do not print" \
    "entries not made of the sources' literals (the pieces that are not)" unknown "$page"
row "OPTIONS lists exactly the options main.cpp takes" \
    "taken (-) and listed (+) differ" options "$page"
row "the configuration page lists exactly the directives config.cpp knows" \
    "known (-) and listed (+) differ" directives "$conf_page"

# The same checks on a copy of the sources that prints one message more, and
# on a copy of the page that lists one the sources never print.
mkdir "$tmp/sources"
cp "$sources"/*.cpp "$tmp/sources/"
printf '%s\n' 'const char *unlisted() { return "cannot reach the" " moon"; }' >>"$tmp/sources/main.cpp"
name="a message the sources gained is found missing"
if check missing "$page" "$tmp/sources" | grep -qxF "cannot reach the moon"; then
    pass "$name"
else
    fail "$name" "the check does not name it: $(check missing "$page" "$tmp/sources")"
fi

awk '{ print } /^\.SH DIAGNOSTICS/ { print ".TP"; print ".BI \"cannot reach the moon from \" log"; print "Never printed." }' \
    "$page" >"$tmp/page"
name="an entry the sources never print is found"
if check unknown "$tmp/page" "$sources" |
    grep -qxF "cannot reach the moon from <...>  ('cannot reach the moon from ')"; then
    pass "$name"
else
    fail "$name" "the check does not name it: $(check unknown "$tmp/page" "$sources")"
fi
summary
