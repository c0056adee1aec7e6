#!/usr/bin/env bash
# Writes the seed corpus of every fuzz target: small inputs of the shapes the test suite's
# fixtures use (maps in both layouts, panels with haploid, diploid and mixed samples, BGEN files
# of every layout and compression, index files with and without their Metadata table, ZELK
# panels and their indices written by the panel writer of tools/zelk_writer).
#
#   bash fuzz/make_seeds.sh SEED_DIR VANTRAL_BINARY ZELK_SEED_WRITER
#
# ZELK_SEED_WRITER is the zelk_fuzz_seeds program of the fuzz build (fuzz/zelk_fuzz_seeds.cpp).
# Needs bgzip, bcftools, plink2 and sqlite3.
set -euo pipefail
out=${1:?seed directory}
vantral=${2:?vantral binary}
zelk_seeds=${3:?zelk_fuzz_seeds binary}
mkdir -p "$out"/fuzz_genetic_map "$out"/fuzz_bgen_reader "$out"/fuzz_index_query "$out"/fuzz_vcf_window
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# --- genetic maps ---------------------------------------------------------------------------
m=$out/fuzz_genetic_map
printf 'pos\tchr\tcM\n1000 0.1 0.5\n2000 0.1 1.5\n' >"$m/three_columns"
printf '20 rs1 0.5 1000\n20\trs2\t1.5\t2000\n20 rs3 1.5 2500\n' >"$m/four_columns"
printf 'header line here\n0 0 0.2\n010 0 1.0\n0x3E8 0 2.0\n' >"$m/bases"
printf 'pos chr cM\n61795 20 0.000000\n63231 20 0.001056\n63244 20 0.001066\n63799 20 0.001475\r\n' >"$m/crlf"
printf 'pos chr cM\n1000 0.1 0.5\n2000 0.1 1.5\n3000 0.1 1.5\n' | gzip -c >"$m/gzip"

# --- VCF panels (control byte, indexed-record count, then the text) ----------------------------
header() {
  printf '##fileformat=VCFv4.2\n##contig=<ID=20,length=1000000>\n'
  printf '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
  printf '#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT'
  for s in "$@"; do printf '\t%s' "$s"; done
  printf '\n'
}
rec() { local pos=$1 ref=$2 alt=$3; shift 3; printf '20\t%s\t.\t%s\t%s\t.\t.\t.\tGT' "$pos" "$ref" "$alt"; for g in "$@"; do printf '\t%s' "$g"; done; printf '\n'; }
diploid() {
  header R1 R2 R3
  rec 100 A G '1|0' '0|1' '1|1'; rec 200 C T '0|0' '1|0' '0|1'; rec 300 C T '0|1' '1|1' '0|0'
  rec 350 G A,C '0|1' '2|0' '0|0'; rec 400 T C '0|0' '0|0' '0|0'; rec 500 G A '0|1' '1|1' '0|0'
  rec 600 A G '1|1' '0|1' '1|0'; rec 650 T C '0|1' '1|0' '1|1'; rec 800 A C '1|0' '0|0' '0|1'
}
mixed() {
  header R1 R2 R3
  rec 100 A G '0|1' '1' '1|1'; rec 300 C T '1|0' '0' '0|1'; rec 400 T C '1|1' '1' '0|0'
  rec 500 G A '0|0' '1' '1|0'; rec 650 T C '0|1' '0' '1|1'; rec 700 G T '1|1' '1' '0|1'
}
haploid() {
  header R1 R2
  rec 100 A G 1 0; rec 300 C T 0 1; rec 450 A T 1 1; rec 500 G A 0 0; rec 800 A C 1 0
}
faulty() {
  header R1 R2
  rec 100 A G '0|1' '1|0'; rec 300 C T '0/1' '1|0'; rec 500 G A '.|.' '0|1'; rec 800 A C '0|1' '1'
}
seed() { local name=$1 control=$2 count=$3; shift 3; { printf "\\x$(printf %02x "$control")\\x$(printf %02x "$count")"; "$@"; } >"$out/fuzz_vcf_window/$name"; }
seed diploid 0 0 diploid
seed diploid_as_target 1 0 diploid
seed diploid_bcf 16 0 diploid
seed mixed 0 0 mixed
seed mixed_bcf_as_target 17 0 mixed
seed haploid 0 0 haploid
seed faulty 0 0 faulty
seed appended 2 4 diploid
seed stale_index 6 4 diploid
seed reordered 8 0 diploid
seed reordered_bcf 24 0 mixed

# --- BGEN files: the program's own output and plink2's, every layout and compression ---------
{ header R1 R2 R3 R4
  for i in $(seq 0 19); do
    pos=$((100000 + 20000 * i)); a=$((i % 2)); b=$(((i / 2) % 2)); c=$(((i / 3) % 2))
    rec $pos A G "$a|$b" "$b|$c" "$c|$a" "$a|$a"
  done; } | bgzip -c >"$work/ref.vcf.gz"
{ header T1 T2
  for i in $(seq 0 4 19); do pos=$((100000 + 20000 * i)); a=$((i % 2)); rec $pos A G "$a|1" "0|$a"; done; } | bgzip -c >"$work/t.vcf.gz"
bcftools index -f "$work/ref.vcf.gz"
bcftools index -f "$work/t.vcf.gz"
b=$out/fuzz_bgen_reader
for compression in zstd zlib no; do
  "$vantral" --h "$work/ref.vcf.gz" --g "$work/t.vcf.gz" --r 20:100000-500000 --o "$work/o_$compression.bgen" \
    --bgen-compr "$compression" >/dev/null
  cp "$work/o_$compression.bgen" "$b/vantral_$compression"
done
"$vantral" --h "$work/ref.vcf.gz" --g "$work/t.vcf.gz" --r 20:100000-500000 --o "$work/o16.bgen" --bgen-bits 16 >/dev/null
cp "$work/o16.bgen" "$b/vantral_16_bits"
for format in bgen-1.1 bgen-1.2 bgen-1.3; do
  plink2 --vcf "$work/ref.vcf.gz" --export "$format" --out "$work/p_$format" >/dev/null 2>&1
  cp "$work/p_$format.bgen" "$b/plink2_$format"
done

# --- SQLite index files of the panel format -------------------------------------------------
q=$out/fuzz_index_query
sqlite3 "$q/with_metadata" <<'SQL'
CREATE TABLE Variant(position INTEGER, rsid TEXT, allele1 TEXT, allele2 TEXT, idx INTEGER, file_start_position INTEGER, size_in_bytes INTEGER);
INSERT INTO Variant VALUES(5000,'rs7','G','T',0,600,60),(1000,'rs3','C','G',1,200,21),(1500,'rs4','A','T',0,300,30),(1000,'rs2','A','C',0,100,20),(900,'rs1','A','G',0,10,5);
CREATE TABLE Metadata(filename TEXT, file_size INTEGER, last_write_time INTEGER, first_1000_bytes BLOB, index_creation_time INTEGER);
INSERT INTO Metadata VALUES('panel.zelk', 700, 1700000000, x'5a454c4b', 0);
SQL
sqlite3 "$q/without_metadata" <<'SQL'
CREATE TABLE Variant(position INTEGER, rsid TEXT, allele1 TEXT, allele2 TEXT, idx INTEGER, file_start_position INTEGER, size_in_bytes INTEGER);
INSERT INTO Variant VALUES(900,'rs1','A','G',0,10,5),(1000,'rs2','A','C',0,100,20),(2001,'rs6','T','C',0,500,50);
SQL
sqlite3 "$q/empty_metadata" <<'SQL'
CREATE TABLE Variant(position INTEGER, rsid TEXT, allele1 TEXT, allele2 TEXT, file_start_position INTEGER, size_in_bytes INTEGER);
CREATE TABLE Metadata(filename TEXT, file_size INTEGER, last_write_time INTEGER, first_1000_bytes BLOB, index_creation_time INTEGER);
SQL

# --- ZELK panels and their indices (every ZELK target's corpus) -------------------------------
"$zelk_seeds" "$out"

echo "seeds written to $out"
