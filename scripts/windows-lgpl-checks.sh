# The LGPL zip's own checks; sourced by scripts/check-windows-package --lgpl, whose
# variables (zip, sources, version, parts) and fault function they use.
windows_lgpl_checks() {
  local text
  # x264's code logs through "x264 [level]: " and FFmpeg's wrapper of it is named
  # libx264: neither may be in the DLL or the tool.
  for file in sorvane.dll sorvane-record.exe; do
    text=$(strings -a "$zip/$file" | grep -E -m3 '^x264 \[%s\]: |libx264' || true)
    [ -z "$text" ] || fault "$file holds x264: $(tr '\n' ' ' <<<"$text")"
  done
  [ "$(strings -a "$zip/sorvane.dll" | grep -cx 'libopenh264')" -gt 0 ] || fault "sorvane.dll holds no libopenh264 encoder"
  grep -q '^x264=' <<<"$parts" && fault "THIRD-PARTY.txt lists x264"
  grep -qx -- '--enable-libopenh264' "$sources/ffmpeg-flags" || fault "the sources' ffmpeg-flags lack --enable-libopenh264"
  grep -Eq -- '^--enable-(gpl|version3|nonfree|libx264)$|x264' "$sources/ffmpeg-flags" &&
    fault "the sources' ffmpeg-flags bring in GPL code or x264"
  # The notice: the LGPL, FFmpeg without the GPL, OpenH264's BSD licence with its text,
  # and the patents left to the distributor.
  for phrase in "GNU Lesser General Public License, version" "FFmpeg is" "built without --enable-gpl" \
      "OpenH264 (BSD-2-Clause)" "OpenH264's licence (BSD-2-Clause):" \
      "Redistributions in binary form must reproduce the above copyright notice" "distributor's matter" \
      "$(basename "$zip")-sources.tar.xz"; do
    grep -qF -- "$phrase" "$zip/THIRD-PARTY.txt" || fault "THIRD-PARTY.txt does not say \"$phrase\""
  done
  grep -qF "bound by the GPL" "$zip/THIRD-PARTY.txt" "$zip/README-windows.txt" &&
    fault "the notice or readme says a host is bound by the GPL"
  # The readme: its licence, what differs from the default zip, this build's file names.
  for phrase in "the GNU LGPL, version 2.1: this build's licence" "The LGPL build" "OpenH264" \
      "distributor's matter" "windows-x64-lgpl-debug.zip" "windows-x64-lgpl-sources.tar.xz"; do
    grep -qF -- "$phrase" "$zip/README-windows.txt" || fault "README-windows.txt does not say \"$phrase\""
  done
  grep -qE 'windows-x64-(debug|sources)' "$zip/README-windows.txt" &&
    fault "README-windows.txt names the default zip's debug or sources file"
  [ -f "$sources/debian/$(basename "$(ls "$sources"/debian/openh264_*.dsc 2>/dev/null | head -1)")" ] ||
    fault "the sources archive has no openh264 .dsc"
}
