#!/usr/bin/env bash
# Regenerates the encrypted fixtures of the package tests with the openssl
# command-line tool, an implementation independent of the code under test.
# Key and IV are the first 8 bytes of the tool's default key and IV texts.
set -euo pipefail
cd "$(dirname "$0")"
key=$(printf 'qwhtrmzp' | od -An -tx1 | tr -d ' \n')
iv=$(printf 'mfoyzelg' | od -An -tx1 | tr -d ' \n')
enc() { openssl enc -des-cbc -K "$key" -iv "$iv" -provider legacy -provider default -in "$1" -out "$2"; }

printf '[IPCamera-Config-File]\r\nA=1\r\nB=2\r\n' > common.txt
printf '[IPCamera-Config-File]\r\nB=9\r\nC=3' > model_a.txt
printf 'X = 5\r\n[IPCamera-Config-File]\r\n# comment=1\r\nA=7 # note\r\nURL=a=b\r\n=empty\r\nnovalue=\r\nX=6\r\nX=6\r\n' > model_b.txt
printf '[IPCamera-Config-File]\r\n' > model_c_head.txt
printf '\xc3\xfb\xb3\xc6=\xc9\xe3\xcf\xf1\xbb\xfa\r\n' >> model_c_head.txt   # GBK text: two wide keys and values
printf '[IPCamera-Config-File]' > header_only.txt
printf 'A=1\r\nB=2\r\n' > no_header.txt
printf '[IPCamera-Config-File]\r\nDeviceNameDefault=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n' > long_line.txt
printf '[IPCamera-Config-File]\r\nK123456789012345678901234567890123=1\r\n' > long_key.txt
# Stand-ins for the logo pictures: a PNG signature and deterministic filler.
{ printf '\x89PNG\r\n\x1a\n'; head -c 992 /dev/zero | tr '\0' 'L'; } > login_logo.bin
{ printf '\xff\xd8\xff\xe0'; head -c 296 /dev/zero | tr '\0' 'T'; } > title_logo.bin

for f in common model_a model_b model_c_head header_only no_header long_line long_key; do
  enc "$f.txt" "$f.enc"
done
enc login_logo.bin login_logo.enc
enc title_logo.bin title_logo.enc
# An empty plaintext encrypts to one block of padding.
: > empty.bin
enc empty.bin empty.enc
