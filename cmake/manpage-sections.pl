#!/usr/bin/perl
# Writes the help2man include file of the sections the help cannot hold
# (ENVIRONMENT, FILES, EXIT STATUS, SEE ALSO) from the README's own sections,
# so the page and the README say the same thing from one text.
# Usage: manpage-sections.pl README.md OUTPUT
# Knows the Markdown the README uses there: headings, paragraphs, lists,
# tables, code blocks, inline code, bold and links.
use strict;
use warnings;

my ($readme, $out) = @ARGV;
die "usage: manpage-sections.pl README.md OUTPUT\n" unless defined $out;
my %section_of = (
  'Environment' => 'ENVIRONMENT',
  'Credentials' => 'FILES',
  'Exit codes'  => 'EXIT STATUS',
);
my $doc_dir = '/usr/share/doc/zoravel';

open my $in, '<', $readme or die "$readme: $!\n";
my %body;
my $current;
while (my $line = <$in>) {
  chomp $line;
  if ($line =~ /^## (.*)$/) {
    $current = exists $section_of{$1} ? $1 : undef;
    next;
  }
  push @{ $body{$current} }, $line if defined $current;
}
close $in;
for my $name (sort keys %section_of) {
  die "$readme has no section \"## $name\"\n" unless $body{$name};
}

sub escape {
  my ($t) = @_;
  $t =~ s/\\/\\e/g;
  $t =~ s/-/\\-/g;
  return $t;
}

# Markdown inline text to roff: code and bold in bold, a link as its text,
# with the installed file it names when it leads to one of ours.
sub inline {
  my ($t) = @_;
  my $r = '';
  while (length $t) {
    if ($t =~ s/^(`+) ?(.*?) ?\1(?!`)//) {
      $r .= '\fB' . escape($2) . '\fR';
    } elsif ($t =~ s/^\*\*(.+?)\*\*//) {
      $r .= '\fB' . inline($1) . '\fR';
    } elsif ($t =~ s/^\[([^\]]+)\]\(([^)]+)\)//) {
      my ($text, $target) = ($1, $2);
      if ($target =~ /^(#|[a-z]+:)/) {
        $r .= inline($text);
      } elsif ($text eq $target || $text eq "`$target`") {
        $r .= '\fB' . escape("$doc_dir/$target") . '\fR';
      } else {
        $r .= inline($text) . ' (' . escape("$doc_dir/$target") . ')';
      }
    } elsif ($t =~ s/^\\([\\`*_\[\]|<>#])//) {
      $r .= escape($1);
    } elsif ($t =~ s/^([^`*\[\\]+|.)//s) {
      $r .= escape($1);
    }
  }
  return $r;
}

sub cells {
  my ($row) = @_;
  $row =~ s/^\s*\|//;
  $row =~ s/\|\s*$//;
  my @c = map { s/^\s+|\s+$//gr } split /(?<!\\)\|/, $row;
  return @c;
}

# One line of roff text; a line that would start with a request is guarded.
sub text_line {
  my ($t) = @_;
  $t = "\\&$t" if $t =~ /^[.']/;
  return "$t\n";
}

sub render {
  my @lines = @_;
  my $r = '';
  my @para;
  my $flush = sub {
    return unless @para;
    $r .= text_line(inline(join ' ', @para));
    @para = ();
  };
  my $i = 0;
  while ($i < @lines) {
    my $l = $lines[$i];
    if ($l =~ /^\s*$/) {
      $flush->();
      $i++;
    } elsif ($l =~ /^### (.*)$/) {
      $flush->();
      $r .= '.SS "' . inline($1) . "\"\n";
      $i++;
    } elsif ($l =~ /^```/) {
      $flush->();
      $r .= ".PP\n.RS\n.nf\n";
      $i++;
      while ($i < @lines && $lines[$i] !~ /^```/) {
        $r .= text_line(escape($lines[$i]));
        $i++;
      }
      $r .= ".fi\n.RE\n";
      $i++;
    } elsif ($l =~ /^\|/) {
      $flush->();
      my @head = cells($l);
      $i += 2;    # the header and its separator
      while ($i < @lines && $lines[$i] =~ /^\|/) {
        my @c = cells($lines[$i]);
        $r .= ".TP\n" . text_line('\fB' . inline($c[0]) . '\fR');
        if (@c == 2) {
          $r .= text_line(inline($c[1]));
        } else {
          $r .= text_line(join '; ', map { inline($head[$_]) . ': ' . inline($c[$_]) } 1 .. $#c);
        }
        $i++;
      }
      $r .= ".PP\n";
    } elsif ($l =~ /^- (.*)$/) {
      $flush->();
      my @item = ($1);
      $i++;
      while ($i < @lines && $lines[$i] =~ /^  +(\S.*)$/) {
        push @item, $1;
        $i++;
      }
      $r .= ".IP \\(bu 2\n" . text_line(inline(join ' ', @item));
      $r .= ".PP\n" if $i >= @lines || $lines[$i] !~ /^- /;
    } else {
      $r .= ".PP\n" unless @para || $r eq '' || $r =~ /\.PP\n$/;
      push @para, $l =~ s/^\s+//r;
      $i++;
    }
  }
  $flush->();
  $r =~ s/\.PP\n\z//;
  return $r;
}

open my $o, '>', $out or die "$out: $!\n";
for my $name ('Environment', 'Credentials', 'Exit codes') {
  print $o "[$section_of{$name}]\n", render(@{ $body{$name} });
}
print $o "[SEE ALSO]\n", text_line(inline(
  "The README and the notes on outputs, time and retries, files and security, in `$doc_dir`."));
close $o or die "$out: $!\n";
