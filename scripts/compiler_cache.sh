# Sourced by the scripts that build, from the checkout's root. Every compilation goes through ccache
# when it is installed (scripts/setup.sh installs it), with the paths below the checkout rewritten
# relative to the build directory: the released wheel's build, from the unpacked source
# distribution, then takes the objects of an earlier Release build (./scripts/run.sh, or an earlier
# wheel) of this checkout or of another clone. The cache lives where ccache keeps it by default,
# or in $CCACHE_DIR.
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
fi
