# Shared by the distribution tests: the shell test support, and the package.
scratch_kind=dist
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"

# Builds the Debian package of the build tree BUILD_DIR into the scratch
# directory and prints its path.
build_package() {
    (cd "$1" && cpack -G DEB -B "$scratch/package" >/dev/null)
    ls "$scratch"/package/rtsmith_*.deb
}
