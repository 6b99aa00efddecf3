#!/usr/bin/env bash
# Installs a build tree into a temporary prefix and uses it from there as a user would.
# Usage: install_test.sh <cmake> <build directory> <piece.mid> <render-installed script>
set -euo pipefail
cmake=$1 build=$2 midi=$3 render_installed=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

# The layout: the executable, both bundles, the plug-in binary, its Turtle data and every sample.
bundles=$prefix/lib/quillora-piano-host/lv2
piano=$bundles/quillora-reference-piano.lv2
for file in bin/quillora-piano-host share/man/man1/quillora-piano-host.1.gz \
            share/doc/quillora-piano-host/copyright share/doc/quillora-piano-host/changelog.gz \
            lib/quillora-piano-host/lv2/quillora-pianoteq-mda.lv2/manifest.ttl; do
  [[ -s $prefix/$file ]] || { echo "missing from the install: $file" >&2; exit 1; }
done
for file in manifest.ttl reference_piano.ttl presets.ttl quillora_reference_piano.so; do
  [[ -s $piano/$file ]] || { echo "missing from the reference piano bundle: $file" >&2; exit 1; }
done
# Every file the build puts in its bundle folder is installed, whatever bundles and files are added.
missing=$(cd "$build/lib/quillora-piano-host/lv2" && find . -type f | while read -r file; do
  [[ -f $bundles/$file ]] || echo "$file"; done)
if [[ -n $missing ]]; then
  echo "built but not installed: $missing" >&2
  exit 1
fi
samples=$(find "$piano/samples" -name 'key*_vel*.flac' -size +0 | wc -l)
if ((samples != 90)); then
  echo "the installed reference piano has $samples sample files, expected 90" >&2
  exit 1
fi

# lv2info reads the installed bundle, and its binary is the installed one.
LV2_PATH=$bundles lv2info urn:quillora:reference-piano >"$work/lv2info.txt"
if ! grep -q "Binary:.*$piano/quillora_reference_piano.so" "$work/lv2info.txt"; then
  echo "lv2info does not show the installed binary:" >&2
  cat "$work/lv2info.txt" >&2
  exit 1
fi

"$render_installed" "$prefix/bin/quillora-piano-host" "$midi" "$work/render"
