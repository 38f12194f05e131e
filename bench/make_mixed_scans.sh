#!/bin/sh
# Scans as users have them, for bench_whole_ocr_corpus: pages of Debian's documentation PDFs
# drawn as a scanner stores them, alone and mixed with born-digital pages (Greek text, dense small
# text, a scan carrying a short text stamp). Needs mutool, pdftotext and ImageMagick's convert.
#   sh bench/make_mixed_scans.sh <folder>     (writes the scans and a list.txt naming them)
set -eu
out=${1:?usage: make_mixed_scans.sh <folder>}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
manual=/usr/share/doc/libtasn1-doc/libtasn1.pdf
greek=/usr/share/doc/texlive-doc/latex/europecv/examples/greek-utf8.pdf
dense=/usr/share/doc/texlive-doc/latex/substitutefont/greek-times-artemisia.pdf

# scan <pdf> <first> <last> <dpi> <kind: gray|color|mono> <name>: the pages as images, one a page
# filling a page of the source page's size.
scan() {
    pdf=$1 first=$2 last=$3 dpi=$4 kind=$5 name=$6
    pages=""
    for p in $(seq "$first" "$last"); do
        size=$(mutool info -M "$pdf" "$p" 2>/dev/null | sed -n 's/.*\[ *[0-9.]* [0-9.]* \([0-9.]*\) \([0-9.]*\) *\].*/\1 \2/p' | head -n 1)
        w=${size% *} h=${size#* }
        case $kind in
        gray) mutool draw -q -c gray -r "$dpi" -o "$work/p.png" "$pdf" "$p"
              convert "$work/p.png" -quality 75 "$work/$name-$p.jpg"; img="$work/$name-$p.jpg" ;;
        color) mutool draw -q -c rgb -r "$dpi" -o "$work/p.png" "$pdf" "$p"
               convert "$work/p.png" -fill '#f4ecd8' -opaque white -quality 75 "$work/$name-$p.jpg"; img="$work/$name-$p.jpg" ;;
        mono) mutool draw -q -c gray -r "$dpi" -o "$work/p.png" "$pdf" "$p"
              convert "$work/p.png" -threshold 60% -type bilevel "$work/$name-$p.png"; img="$work/$name-$p.png" ;;
        esac
        printf '%%%%MediaBox 0 0 %s %s\n%%%%Image Im0 %s\nq %s 0 0 %s 0 0 cm /Im0 Do Q\n' "$w" "$h" "$img" "$w" "$h" \
            > "$work/$name-$p.txt"
        pages="$pages $work/$name-$p.txt"
    done
    # shellcheck disable=SC2086
    mutool create -o "$out/$name.pdf" $pages
}

scan "$manual" 1 6 150 gray scan_manual
scan "$manual" 7 9 300 mono scan_bilevel
scan "$manual" 10 12 150 color scan_colour
# Scanned pages with a born-digital Greek page after the first three (the import reads only those
# to judge whether a document needs OCR).
mutool merge -o "$out/scan_with_greek_page.pdf" "$out/scan_manual.pdf" 1-3 "$greek" 1 "$out/scan_manual.pdf" 4
# Scanned pages with a born-digital page of small, dense text.
mutool merge -o "$out/scan_with_dense_page.pdf" "$out/scan_manual.pdf" 4-5 "$dense" 1
# A scan whose pages carry a short stamp of text of their own (a library's download line).
stamp=""
for p in 1 2; do
    printf '%%%%MediaBox 0 0 612 792\n%%%%Image Im0 %s\n%%%%Font Helv Helvetica\nq 612 0 0 792 0 0 cm /Im0 Do Q\nBT /Helv 7 Tf 36 12 Td (Downloaded from the digital library on 2019-04-02) Tj ET\n' \
        "$work/scan_manual-$p.jpg" > "$work/stamp-$p.txt"
    stamp="$stamp $work/stamp-$p.txt"
done
# shellcheck disable=SC2086
mutool create -o "$out/scan_with_stamp.pdf" $stamp
ls "$out"/scan_*.pdf > "$out/list.txt"
