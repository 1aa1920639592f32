# Sourced by the scripts that build, from the checkout's root. Every compilation goes through ccache
# when it is installed (scripts/setup.sh installs it), with the paths below the checkout rewritten
# relative to the build directory, and CMakeLists.txt writing no folder of the checkout into an
# object (its file prefix map): every build (Debug, the sanitized ones, Release and the wheel) of a
# clone at another path takes the objects of the same build of this one, and the released wheel's
# build, from the unpacked source distribution, those of an earlier Release build (./scripts/run.sh,
# or an earlier wheel). The cache lives where ccache keeps it by default, or in $CCACHE_DIR.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
