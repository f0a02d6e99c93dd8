# What the LGPL Windows zip says differently from the default one; sourced by
# scripts/build-windows --lgpl, whose variables (root, stage, sources, prefix, name,
# version, summary, runtime_sources) these functions read.

# The licence summaries that differ: FFmpeg without the GPL, and OpenH264 for x264.
lgpl_summaries() {
  summary[ffmpeg]="FFmpeg (libavcodec, libavformat, libavdevice, libavfilter, libavutil,
  libswresample, libswscale). Built without --enable-gpl: LGPL-2.1-or-later."
  summary[openh264]="OpenH264, the H.264 encoder. BSD-2-Clause (its text below)."
}

# lgpl_readme FILE: the default readme with its licence section (from its "Licence"
# heading to the next heading or the end) replaced by the LGPL build's differences
# and licence (packaging/windows/README-windows-lgpl.txt), and the names it gives for
# this build's files.
lgpl_readme() {
  local file=$1 text
  text=$(awk -v extra="$root/packaging/windows/README-windows-lgpl.txt" '
    { line[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        heading = i < NR && line[i + 1] ~ /^-+$/ && line[i] != ""
        if (heading && skipping) { print ""; skipping = 0 }
        if (heading && line[i] == "Licence") {
          while ((getline l < extra) > 0) print l
          replaced = skipping = 1
        }
        if (!skipping) print line[i]
      }
      exit !replaced
    }' "$file") ||
    { echo "build-windows: $file has no Licence section to replace" >&2; return 1; }
  text=$(sed -e "s/^\(  LICENSE  *\)the GNU GPL, version 2: Sorvane's licence$/\1the GNU LGPL, version 2.1: this build's licence/" \
    -e 's/windows-x64-debug\.zip/windows-x64-lgpl-debug.zip/g' <<<"$text")
  grep -q "the GNU LGPL, version 2.1: this build's licence" <<<"$text" ||
    { echo "build-windows: $file no longer lists LICENSE as the GPL's; update scripts/windows-lgpl.sh" >&2; return 1; }
  printf '%s\n' "$text" >"$file"
}

# The head of THIRD-PARTY.txt: the licence, what it asks of a host, the patents, the
# source, and OpenH264's licence in full.
lgpl_notice() {
  local upstream orig bsd=
  upstream=$(awk '$1 == "openh264" {print $2}' "$prefix/versions" | sed -E 's/^[0-9]+://; s/-[^-]*$//')
  for orig in "$sources/openh264_$upstream".orig.tar.*; do
    bsd=$(tar -xOf "$orig" --wildcards --no-wildcards-match-slash '*/LICENSE')
  done
  [ -n "$bsd" ] || { echo "build-windows: no LICENSE in openh264's source package" >&2; return 1; }
  cat <<NOTICE
This build of Sorvane is licensed under the GNU Lesser General Public License, version
2.1 or (at your option) any later version (LGPL-2.1-or-later); LICENSE holds the
licence's text. sorvane.dll and sorvane-record.exe contain the software below, linked
statically. No part is under the GPL: FFmpeg is built without --enable-gpl
(LGPL-2.1-or-later), H.264 is encoded by OpenH264 (BSD-2-Clause), and x264 is not in
this build.

A program may load sorvane.dll and be shipped under its own licence. The LGPL asks
that sorvane.dll stays a separate file a user can replace with one built from changed
source, that this notice and LICENSE go with it, and that its source is offered (the
archive named below).

H.264 patents: OpenH264 here is built from Debian's source package, not taken from the
binaries its authors distribute with a patent licence of their own. No patent licence
comes with this DLL: licensing the H.264 patents for a product that ships it is the
distributor's matter.

Each part's full copyright and licence terms are licenses/<package>.copyright, the
copyright file of its Debian package; the licences those files refer to by their place
on a Debian system (/usr/share/common-licenses/...) are in licenses/common-licenses/.

The complete corresponding source is $name-sources.tar.xz,
published beside this zip: Sorvane's own source, and the Debian source packages of
every part below except the compiler's runtime (GCC Runtime Library Exception,
permissive licences), whose sources are Debian's source packages of the name and
version given: apt-get source ${runtime_sources[*]}

OpenH264's licence (BSD-2-Clause):

$(sed 's/^/  /; s/^  $//' <<<"$bsd")

NOTICE
}
