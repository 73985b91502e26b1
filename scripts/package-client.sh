#!/usr/bin/env bash
# Builds the Debian package orb-lattice of the Linux client with dpkg-deb and
# prints the path of the .deb it wrote:
#   scripts/package-client.sh [OUT_DIR]        (default build/packages/)
# The program is built in build/ unless ORBLAT_CLIENT names one already
# built; the package's version is the program's own (the server's), or
# ORBLAT_PACKAGE_VERSION when set; ORBLAT_PACKAGE_COMPRESSION=gzip trades
# size for speed (default xz).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
out_dir="${1:-$repo/build/packages}"

client="${ORBLAT_CLIENT:-}"
if [ -z "$client" ]; then
  cmake -S "$repo" -B "$repo/build" -G Ninja -DORBLAT_TESTS=ON >/dev/null
  cmake --build "$repo/build" --target orblat -j 2 >&2
  client="$repo/build/tools/node/orblat"
fi
[ -x "$client" ] || { echo "no client program at $client" >&2; exit 1; }

version="${ORBLAT_PACKAGE_VERSION:-$("$client" -version | awk '{print $2}')}"
[[ "$version" =~ ^[0-9][0-9A-Za-z.+~-]*$ ]] || { echo "not a package version: $version" >&2; exit 1; }
arch="$(dpkg --print-architecture)"

stage="$(mktemp -d)"
chmod 0755 "$stage"
trap 'rm -rf "$stage"' EXIT
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" "$stage/usr/share/doc/orb-lattice"
install -m 0755 "$client" "$stage/usr/bin/orblat"
strip --strip-unneeded "$stage/usr/bin/orblat"
install -m 0644 "$repo/packaging/debian/orblat.service" "$stage/lib/systemd/system/orblat.service"
for script in postinst prerm postrm; do
  install -m 0755 "$repo/packaging/debian/$script" "$stage/DEBIAN/$script"
done
cat > "$stage/usr/share/doc/orb-lattice/README" <<'DOC'
orblat joins this machine to ORB-Lattice networks:
  sudo orblat join -server https://lattice.example.com -invite ORB-XXXX-XXXX-XXXX
  sudo systemctl start orblat
  sudo orblat status
See "orblat -h" for leave, down and up.
DOC

# The shared libraries the program loads, as the packages that hold them.
# One dpkg query for all (each one reads the whole file database): the
# library under /usr as merged-/usr systems list it, else as ldd names it.
mapfile -t libs < <(ldd "$stage/usr/bin/orblat" | awk '/=> \// {print $3}')
candidates=()
for lib in "${libs[@]}"; do
  candidates+=("$lib")
  case "$lib" in /usr/*) ;; *) candidates+=("/usr$lib") ;; esac
done
owners="$(dpkg -S "${candidates[@]}" 2>/dev/null || true)"
depends=""
for lib in "${libs[@]}"; do
  pkg="$(printf '%s\n' "$owners" | awk -v a="$lib" -v b="/usr$lib" '{p=$NF} p==a || p==b {sub(/:.*/, "", $1); print $1; exit}')"
  [ -n "$pkg" ] || { echo "no package holds $lib" >&2; exit 1; }
  case ",$depends," in *",$pkg,"*) ;; *) depends="${depends:+$depends,}$pkg" ;; esac
done

size_kb="$(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: orb-lattice
Version: $version
Architecture: $arch
Maintainer: ORB-Lattice <support@orb-lattice.invalid>
Installed-Size: $size_kb
Depends: ${depends//,/, }
Section: net
Priority: optional
Homepage: https://orb-lattice.invalid/
Description: ORB-Lattice client: private Ethernet segments across the internet
 orblat joins this machine to ORB-Lattice networks. Each network gets a
 virtual Ethernet adapter whose frames travel over one outgoing WebSocket to
 the network's server; no port needs to be opened on the machine.
CONTROL

mkdir -p "$out_dir"
deb="$(cd "$out_dir" && pwd)/orb-lattice_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Z"${ORBLAT_PACKAGE_COMPRESSION:-xz}" --build "$stage" "$deb" >/dev/null
echo "$deb"
