# Shared by the distribution tests: the shell test support, and the package.
scratch_kind=dist
source "$(dirname "${BASH_SOURCE[0]}")/../support/shell.sh"

# Sets `package` to the Debian package that build_package.sh made in the
# package tree TREE; without one, that test was skipped, and so is this one.
find_package_in() {
    package=$(ls "$1"/rtsmith_*.deb 2>/dev/null) ||
        unavailable "package: dist.build_package made none"
}
