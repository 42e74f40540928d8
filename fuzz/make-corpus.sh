#!/usr/bin/env bash
# Regenerates the seed corpora under fuzz/corpus/: small real archives made by the tools that
# make them in the wild (Info-ZIP zip, Python's zipfile, 7-Zip, bsdtar), entry names and URI
# texts for fuzz_names, and fixed pseudo-random seeds for fuzz_writer. Encrypted archives use
# the password "fuzz", which fuzz_reader tries. Each file is a few kilobytes at most.
set -euo pipefail
cd "$(dirname "$0")"

corpus=$PWD/corpus
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rm -rf "$corpus/fuzz_reader" "$corpus/fuzz_names" "$corpus/fuzz_writer"
mkdir -p "$corpus/fuzz_reader" "$corpus/fuzz_names" "$corpus/fuzz_writer"
reader=$corpus/fuzz_reader

# The files that go into the archives: text that deflates, a few random bytes, an empty file,
# a directory, a non-ASCII name.
src=$work/src
mkdir -p "$src/dir/sub"
python3 - "$src" <<'PY'
import os, random, sys
root = sys.argv[1]
random.seed(7)
words = 'zip entry stream reader writer deflate header central directory'.split()
open(os.path.join(root, 'notes.txt'), 'w').write(' '.join(random.choice(words) for _ in range(300)))
open(os.path.join(root, 'dir', 'sub', 'data.bin'), 'wb').write(bytes(random.randrange(256) for _ in range(300)))
open(os.path.join(root, 'dir', 'empty'), 'wb').close()
open(os.path.join(root, 'dir', 'gr\u00fc\u00dfe.txt'), 'w', encoding='utf-8').write('hello\n' * 20)
# A long run of one byte deflates to a few bytes; read back in pieces, its end comes out of
# zlib's window after the compressed data is used up.
open(os.path.join(root, 'run.bin'), 'wb').write(b'A' * 65537)
PY
find "$src" -exec touch -d '2021-07-14 13:45:30' {} +

(cd "$src" && zip -q -X -r -9 "$reader/zip-deflate.zip" notes.txt dir)
(cd "$src" && zip -q -X -r -0 "$reader/zip-stored.zip" notes.txt dir/sub)
(cd "$src" && zip -q -X -P fuzz "$reader/zip-encrypted.zip" notes.txt dir/sub/data.bin)
(cd "$src" && zip -q -X -P fuzz "$reader/zip-encrypted-run.zip" run.bin)
# Streamed from standard input: a data descriptor after the data, sizes unknown in the header.
(cd "$src" && zip -q -X - - < notes.txt > "$reader/zip-streamed.zip")
(cd "$src" && zip -q -X -P fuzz - - < notes.txt > "$reader/zip-streamed-encrypted.zip")
(cd "$src" && 7zz a -bd -bso0 -tzip -mx=9 "$reader/7zz-deflate.zip" notes.txt dir)
(cd "$src" && 7zz a -bd -bso0 -tzip -pfuzz -mem=ZipCrypto "$reader/7zz-zipcrypto.zip" notes.txt dir/sub)
(cd "$src" && 7zz a -bd -bso0 -tzip -pfuzz -mem=AES256 "$reader/7zz-aes.zip" notes.txt)
# AE-2 over stored data, and bsdtar's AE-1 (with its CRC) behind data descriptors.
(cd "$src" && 7zz a -bd -bso0 -tzip -pfuzz -mem=AES128 -mx=0 "$reader/7zz-aes128-stored.zip" dir/sub/data.bin)
(cd "$src" && bsdtar --format zip --options zip:encryption=aes256 --passphrase fuzz -cf "$reader/bsdtar-aes.zip" notes.txt)
(cd "$src" && bsdtar --format zip -cf "$reader/bsdtar.zip" notes.txt dir)
(cd "$src" && bsdtar --format zip --options zip:compression=store -cf "$reader/bsdtar-stored.zip" dir)
# Written to a pipe, every entry with a data descriptor: Python's zipfile (4-byte sizes, and
# 8-byte ones for a Zip64 entry) and, where TESSIM names the tool, tessim's create - (plain and
# encrypted; a Zip64 field of zero sizes in each local header, 8-byte sizes after the data).
(cd "$src" && python3 - <<'PY' | cat > "$reader/py-streamed.zip"
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED) as z:
    z.write('notes.txt')
    z.writestr(zipfile.ZipInfo('stored.txt', date_time=(2021, 7, 14, 13, 45, 30)), b'stored' * 20)
    with z.open(zipfile.ZipInfo('zip64.txt', date_time=(2021, 7, 14, 13, 45, 30)), 'w', force_zip64=True) as f:
        f.write(b'a Zip64 entry with a data descriptor\n' * 10)
PY
)
if [ -n "${TESSIM:-}" ]; then
  (cd "$src" && "$TESSIM" create -q - notes.txt dir/sub | cat > "$reader/tessim-streamed.zip")
  (cd "$src" && printf 'fuzz\n' > "$work/password" &&
   "$TESSIM" create -q --password-file "$work/password" --encryption zipcrypto - notes.txt dir/sub |
     cat > "$reader/tessim-streamed-zipcrypto.zip")
fi
# The methods beyond deflate, so that the fuzzer starts inside each decoder's stream.
(cd "$src" && 7zz a -bd -bso0 -tzip -mm=BZip2 "$reader/7zz-bzip2.zip" notes.txt dir/sub)
(cd "$src" && 7zz a -bd -bso0 -tzip -mm=LZMA "$reader/7zz-lzma.zip" notes.txt dir/sub)
(cd "$src" && 7zz a -bd -bso0 -tzip -mm=Xz "$reader/7zz-xz.zip" notes.txt)
(cd "$src" && zip -q -X -Z bzip2 -P fuzz "$reader/zip-bzip2-encrypted.zip" notes.txt)
# Nothing here writes zstd entries itself: Python's zipfile with the zstd tool compressing.
(cd "$src" && python3 - "$reader/py-zstd.zip" <<'PY'
import subprocess, sys, zipfile
class ZstdTool:
    def __init__(self): self.parts = []
    def compress(self, data): self.parts.append(data); return b''
    def flush(self):
        return subprocess.run(['zstd', '-q', '-c', '--no-check'], input=b''.join(self.parts),
                              stdout=subprocess.PIPE, check=True).stdout
get, check = zipfile._get_compressor, zipfile._check_compression
zipfile._get_compressor = lambda kind, level=None: ZstdTool() if kind == 93 else get(kind, level)
zipfile._check_compression = lambda kind: None if kind == 93 else check(kind)
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.write('notes.txt', compress_type=93)
    z.write('run.bin', compress_type=93)
PY
)

python3 - "$reader" <<'PY'
import os, sys, warnings, zipfile
warnings.simplefilter("ignore")  # the duplicate names are meant
out = sys.argv[1]
when = (2021, 7, 14, 13, 45, 30)
def info(name, method=zipfile.ZIP_DEFLATED):
    i = zipfile.ZipInfo(name, date_time=when)
    i.compress_type = method
    return i
text = b'the quick brown fox jumps over the lazy dog\n' * 30
with zipfile.ZipFile(os.path.join(out, 'py-mixed.zip'), 'w') as z:
    z.comment = b'an archive comment'
    z.writestr(info('stored.txt', zipfile.ZIP_STORED), text[:200])
    z.writestr(info('deflated.txt'), text)
    z.writestr(info('dir/'), b'')
    z.writestr(info('dir\\backslash.txt'), b'backslashes')
    z.writestr(info('/absolute/name'), b'leading slash')
    z.writestr(info('C:/drive/letter'), b'colon')
    z.writestr(info('\u00fcml\u00e4ut.txt'), b'utf-8 name')
    z.writestr(info('empty'), b'')
with zipfile.ZipFile(os.path.join(out, 'py-zip64.zip'), 'w') as z:
    for name in ('a.txt', 'b/c.txt'):
        with z.open(info(name), 'w', force_zip64=True) as f:
            f.write(text[:500])
with zipfile.ZipFile(os.path.join(out, 'py-methods.zip'), 'w') as z:
    z.writestr(info('bzip2.txt', zipfile.ZIP_BZIP2), text)
    z.writestr(info('lzma.txt', zipfile.ZIP_LZMA), text)
    z.writestr(info('plain.txt', zipfile.ZIP_STORED), b'plain')
with zipfile.ZipFile(os.path.join(out, 'py-empty.zip'), 'w') as z:
    pass
with zipfile.ZipFile(os.path.join(out, 'py-duplicates.zip'), 'w') as z:
    z.writestr(info('same.txt'), b'first')
    z.writestr(info('same.txt'), b'second')
    z.writestr(info('./same.txt'), b'third')
PY

# Names: stored names as raw bytes, two names separated by a zero byte, and URI texts.
python3 - "$corpus/fuzz_names" <<'PY'
import os, sys
out = sys.argv[1]
seeds = [
    b'dir\\sub\\f.txt', b'/abs/p/', b'C:/x/y', b'', b'/', b'///', b':', b'   ', b':/a', b'a/ ',
    b'a/../../b', b'./', b'a/./b/../c', b'%41%2F%zz', b'gr\xc3\xbc\xc3\x9fe', b'n\x81\x82\xff',
    b'docs\\a.txt\x00/docs/a.txt', b'a\x00b', b'http://user:pw@host:8080/p/a?q=1#frag',
    b'//authority/p', b'mem:///fuzz/archive.zip', b'file:///C:/x', b'[::1]', b'x://[::1]:0/',
    b'a:b/c', b'?query#fragment', b'\xef\xbb\xbfbom', b'\xed\xa0\x80surrogate', b'a' * 300,
]
for i, seed in enumerate(seeds):
    open(os.path.join(out, 'name-%02d' % i), 'wb').write(seed)
PY

# The writer's input is read by FuzzedDataProvider; fixed pseudo-random bytes of a few sizes.
python3 - "$corpus/fuzz_writer" <<'PY'
import os, random, sys
out = sys.argv[1]
for i, size in enumerate([16, 64, 200, 500, 1000, 2000, 4000]):
    rng = random.Random(1000 + i)
    open(os.path.join(out, 'seed-%d' % i), 'wb').write(bytes(rng.randrange(256) for _ in range(size)))
PY

ls -l "$reader"
